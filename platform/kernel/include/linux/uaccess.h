/* Copies to user memory; the harness can make parts of it fault. */
#ifndef KSHIM_LINUX_UACCESS_H
#define KSHIM_LINUX_UACCESS_H

#include <linux/types.h>

KSHIM_BEGIN_DECLS

/* Returns the number of bytes not copied (0 on success). */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);

KSHIM_END_DECLS

#endif
