/* GPIO lines by global number, the legacy interface. */
#ifndef KSHIM_LINUX_GPIO_H
#define KSHIM_LINUX_GPIO_H

#include <linux/errno.h>
#include <linux/types.h>

KSHIM_BEGIN_DECLS

#define GPIOF_DIR_OUT (0 << 0)
#define GPIOF_DIR_IN (1 << 0)
#define GPIOF_INIT_LOW (0 << 1)
#define GPIOF_INIT_HIGH (1 << 1)
#define GPIOF_IN (GPIOF_DIR_IN)
#define GPIOF_OUT_INIT_LOW (GPIOF_DIR_OUT | GPIOF_INIT_LOW)
#define GPIOF_OUT_INIT_HIGH (GPIOF_DIR_OUT | GPIOF_INIT_HIGH)

/* Requests the line and sets its direction (and an output's first level): 0 or a negative errno. */
int gpio_request_one(unsigned gpio, unsigned long flags, const char *label);
void gpio_free(unsigned gpio);
void gpio_set_value(unsigned gpio, int value);
int gpio_to_irq(unsigned gpio);

KSHIM_END_DECLS

#endif
