/* Kernel types over the C library's, for the module's user-space harness. */
#ifndef KSHIM_LINUX_TYPES_H
#define KSHIM_LINUX_TYPES_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
#define KSHIM_BEGIN_DECLS extern "C" {
#define KSHIM_END_DECLS }
#else
#define KSHIM_BEGIN_DECLS
#define KSHIM_END_DECLS
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int32_t s32;
typedef uint64_t phys_addr_t;

#define __user
#define __iomem

#endif
