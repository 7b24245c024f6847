/* lwIP options of the netstack (src/netstack): one stack, driven from one
 * thread of ours (NO_SYS), IPv4 TCP and UDP only, terminating the traffic of
 * one TUN device. Memory comes from lwIP's own pools and heap, so the
 * stack's use is bounded by the figures below, not by the traffic. */
#ifndef QIRV_LWIPOPTS_H
#define QIRV_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_SOCKET 0
#define LWIP_NETCONN 0
#define LWIP_NETIF_API 0

/* The TUN device's MTU: the MSS below and the pool buffers follow it. The
 * device is virtual, so a large MTU costs nothing on a wire; it cuts the
 * packets (and acknowledgements) per byte that pass through the stack. */
#define QIRV_NETSTACK_MTU 9000

/* Memory. The heap holds what is queued towards the applications (copies
 * made by tcp_write); the pool holds packets from the device until the
 * relay has sent their data on. */
#define MEM_LIBC_MALLOC 0
#define MEMP_MEM_MALLOC 0
#define MEM_ALIGNMENT 8
#define MEM_SIZE (24 * 1024 * 1024)
#define PBUF_POOL_SIZE 1024
#define PBUF_POOL_BUFSIZE LWIP_MEM_ALIGN_SIZE(QIRV_NETSTACK_MTU + PBUF_LINK_ENCAPSULATION_HLEN + PBUF_LINK_HLEN)
#define MEMP_NUM_PBUF 64
#define MEMP_NUM_RAW_PCB 0
#define MEMP_NUM_UDP_PCB 1
#define MEMP_NUM_TCP_PCB 1024
#define MEMP_NUM_TCP_PCB_LISTEN 512
#define MEMP_NUM_TCP_SEG 16384
#define MEMP_NUM_REASSDATA 32
#define MEMP_NUM_NETBUF 0
#define MEMP_NUM_NETCONN 0
#define MEMP_OVERFLOW_CHECK 0

/* Protocols. */
#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 1
#define LWIP_RAW 0
#define LWIP_UDP 1
#define LWIP_TCP 1
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 1
#define IP_REASS_MAX_PBUFS 64
#define IP_FRAG 0
#define SO_REUSE 1

/* TCP: windows large enough for a fast local link, scaled. */
#define TCP_MSS (QIRV_NETSTACK_MTU - 40)
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN ((4 * (TCP_SND_BUF) + (TCP_MSS - 1)) / (TCP_MSS))
#define TCP_SNDLOWAT (0xFFFF - 4 * TCP_MSS - 1)
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_PBUFS 64
#define TCP_LISTEN_BACKLOG 0
#define LWIP_TCP_KEEPALIVE 1
#define LWIP_NETIF_TX_SINGLE_PBUF 1
#define LWIP_CHECKSUM_ON_COPY 1
/* Every packet comes from this host's own stack through the device, and
   with the device's offloads its checksums were made by our own code a
   moment before: checking them again took an eighth of an upload's time. */
#define CHECKSUM_CHECK_IP 1
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_CHECK_UDP 1
#define LWIP_CHKSUM qirv_netstack_chksum
#define LWIP_CALLBACK_API 1

#define LWIP_STATS 0
#define LWIP_DONT_PROVIDE_BYTEORDER_FUNCTIONS 1
#define LWIP_PROVIDE_ERRNO 0
#define LWIP_ERRNO_STDINCLUDE 1

/* Every packet passes our hook first: it takes TCP and UDP to any address. */
#define LWIP_HOOK_FILENAME "lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) qirv_netstack_ip4_input((p), (inp))

#endif
