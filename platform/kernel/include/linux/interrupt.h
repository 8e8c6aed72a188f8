/* Interrupt lines: request, free, and the nested disable/enable that holds edges back. */
#ifndef KSHIM_LINUX_INTERRUPT_H
#define KSHIM_LINUX_INTERRUPT_H

#include <linux/errno.h>
#include <linux/types.h>

KSHIM_BEGIN_DECLS

typedef enum irqreturn {
	IRQ_NONE = 0,
	IRQ_HANDLED = 1,
	IRQ_WAKE_THREAD = 2,
} irqreturn_t;

typedef irqreturn_t (*irq_handler_t)(int, void *);

#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_SHARED 0x00000080

int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
		void *dev);
const void *free_irq(unsigned int irq, void *dev_id);
/* Waits for a running handler; an edge while disabled is delivered by the enable that ends it. */
void disable_irq(unsigned int irq);
void enable_irq(unsigned int irq);

KSHIM_END_DECLS

#endif
