/* SIGIO and POLL_IN as user space sees them. */
#ifndef KSHIM_LINUX_SIGNAL_H
#define KSHIM_LINUX_SIGNAL_H

#include <signal.h>

#endif
