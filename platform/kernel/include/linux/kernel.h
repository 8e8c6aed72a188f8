/* printk and the few helpers the module uses. */
#ifndef KSHIM_LINUX_KERNEL_H
#define KSHIM_LINUX_KERNEL_H

#include <linux/types.h>

KSHIM_BEGIN_DECLS

#define KERN_SOH "\001"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_INFO KERN_SOH "6"

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Each pr_ macro prefixes the SOH byte and a level digit. printk splits these off into the log
   line's level. */
#define pr_err(fmt, ...) printk(KERN_ERR fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO fmt, ##__VA_ARGS__)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* Both operands are cast to type before comparing, and the chosen one is evaluated again, so
   arguments should have no side effects. */
#define min_t(type, a, b) ((type)(a) < (type)(b) ? (type)(a) : (type)(b))

KSHIM_END_DECLS

#endif
