/* The C library's own <errno.h> reaches <linux/errno.h>, so this one passes on to the system's. */
#ifndef KSHIM_LINUX_ERRNO_H
#define KSHIM_LINUX_ERRNO_H

#include_next <linux/errno.h>

#endif
