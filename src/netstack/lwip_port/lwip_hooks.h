/* The netstack's hooks into lwIP (src/netstack/stack_lwip.cpp). */
#ifndef QIRV_LWIP_HOOKS_H
#define QIRV_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
/* Non-zero when the hook has taken the packet. */
int qirv_netstack_ip4_input(struct pbuf* p, struct netif* inp);

#ifdef __cplusplus
}
#endif

#endif
