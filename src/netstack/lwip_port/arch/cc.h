/* The compiler and platform layer of lwIP for the netstack. */
#ifndef QIRV_LWIP_ARCH_CC_H
#define QIRV_LWIP_ARCH_CC_H

#ifdef __cplusplus
extern "C" {
#endif
void qirv_netstack_assert(const char* what, const char* file, int line);
unsigned int qirv_netstack_random(void);
/* lwIP's checksum (the sum in host order, not inverted), 8 bytes a step. */
unsigned short qirv_netstack_chksum(const void* data, int len);
#ifdef __cplusplus
}
#endif

#define LWIP_PLATFORM_DIAG(x) ((void)0)
#define LWIP_PLATFORM_ASSERT(x) qirv_netstack_assert((x), __FILE__, __LINE__)
#define LWIP_RAND() ((u32_t)qirv_netstack_random())

/* errno values come from the C library on both targets. */
#include <errno.h>

#endif
