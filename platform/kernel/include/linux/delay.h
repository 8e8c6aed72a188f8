/* Sleeps, on the stand-in's simulated clock. */
#ifndef KSHIM_LINUX_DELAY_H
#define KSHIM_LINUX_DELAY_H

#include <linux/types.h>

KSHIM_BEGIN_DECLS

void msleep(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

KSHIM_END_DECLS

#endif
