// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only GPIO chip for running gpio-tk820 in a virtual machine. It owns the global lines 98 to
 * 103 with an interrupt domain of its own. One debugfs file per line,
 * /sys/kernel/debug/tk820-testchip/<line>, shows the line's state; writing 0 or 1 to it sets the
 * level of an input, and an edge matching the interrupt's trigger type is raised from hard
 * interrupt context (irq_work), so the consumer's handler runs through the kernel's edge flow.
 * The parameter refuse_irq names a line whose interrupt cannot be requested (-1: none).
 */
#include <linux/debugfs.h>
#include <linux/gpio/driver.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/irq_work.h>
#include <linux/irqdomain.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>

#define TESTCHIP_BASE	98
#define TESTCHIP_NGPIO	6

// Writable at run time (0644) and read with READ_ONCE at each interrupt request, so it can change
// between loads.
static int refuse_irq = -1;
module_param(refuse_irq, int, 0644);
MODULE_PARM_DESC(refuse_irq, "global line number whose interrupt request fails, -1 for none");

// One per offset. All fields are read and written under tc.lock, except level, which testchip_get
// reads without it. pending latches an edge until it is delivered; masked holds it back meanwhile.
struct testchip_line {
	bool requested;
	bool output;
	int level;
	unsigned int writes;	/* output level sets, changed or not */
	unsigned int rises;	/* output 0 -> 1 changes */
	ktime_t rise_at;
	s64 pulse_ns;		/* length of the last completed high pulse of an output */
	unsigned int irq_type;
	bool irq_requested;
	bool masked;
	bool pending;
};

static struct {
	raw_spinlock_t lock;
	struct testchip_line lines[TESTCHIP_NGPIO];
	struct gpio_chip gc;
	struct fwnode_handle *fwnode;
	struct irq_domain *domain;
	struct irq_work fire;
	struct dentry *dir;
} tc;

// Runs from irq_work in hard interrupt context. The lock is dropped before
// generic_handle_domain_irq because the edge flow calls back into callbacks such as unmask, which
// take tc.lock. pending is cleared before delivery, so an edge raised during the handler latches
// again.
static void testchip_fire(struct irq_work *work)
{
	unsigned long flags;
	unsigned int i;
	bool due;

	for (i = 0; i < TESTCHIP_NGPIO; i++) {
		raw_spin_lock_irqsave(&tc.lock, flags);
		due = tc.lines[i].pending && !tc.lines[i].masked;
		if (due)
			tc.lines[i].pending = false;
		raw_spin_unlock_irqrestore(&tc.lock, flags);
		if (due)
			generic_handle_domain_irq(tc.domain, i);
	}
}

/* Caller holds tc.lock. Latches an edge for the interrupt and delivers it unless masked. */
static void testchip_latch(unsigned int offset)
{
	tc.lines[offset].pending = true;
	// While the line is masked the edge stays pending; testchip_irq_unmask queues the work for it
	// later.
	if (!tc.lines[offset].masked)
		irq_work_queue(&tc.fire);
}

// The caller holds tc.lock. On outputs it keeps writes, rises and the last pulse length. On inputs
// with a requested interrupt it latches only a change that matches the trigger type: with
// IRQ_TYPE_EDGE_RISING, 0 to 1 latches, 1 to 0 does not, and writing the same level latches
// nothing.
static void testchip_set_level(unsigned int offset, int level)
{
	struct testchip_line *l = &tc.lines[offset];

	if (l->output) {
		l->writes++;
		if (!l->level && level) {
			l->rises++;
			l->rise_at = ktime_get();
		} else if (l->level && !level) {
			l->pulse_ns = ktime_to_ns(ktime_sub(ktime_get(), l->rise_at));
		}
	}
	if (l->irq_requested && !l->output && l->level != level &&
	    (l->irq_type & (level ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING)))
		testchip_latch(offset);
	l->level = level;
}

static void testchip_mark_requested(unsigned int offset, bool requested)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[offset].requested = requested;
	raw_spin_unlock_irqrestore(&tc.lock, flags);
}

static int testchip_request(struct gpio_chip *gc, unsigned int offset)
{
	testchip_mark_requested(offset, true);
	return 0;
}

static void testchip_free(struct gpio_chip *gc, unsigned int offset)
{
	testchip_mark_requested(offset, false);
}

static int testchip_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return tc.lines[offset].output ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int testchip_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[offset].output = false;
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	return 0;
}

static int testchip_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[offset].output = true;
	// Goes through testchip_set_level, so the initial value also counts as a write, and as a rise
	// if it goes from 0 to 1.
	testchip_set_level(offset, !!value);
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	return 0;
}

static int testchip_get(struct gpio_chip *gc, unsigned int offset)
{
	// Read without the lock; READ_ONCE gives one untorn load of the int.
	return READ_ONCE(tc.lines[offset].level);
}

static void testchip_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	// Sets on input lines are ignored; their level changes only through the debugfs file.
	if (tc.lines[offset].output)
		testchip_set_level(offset, !!value);
	raw_spin_unlock_irqrestore(&tc.lock, flags);
}

static int testchip_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	// Creates the domain mapping on first use, and returns the same irq afterwards.
	unsigned int irq = irq_create_mapping(tc.domain, offset);

	return irq ? irq : -ENXIO;
}

static void testchip_irq_mask(struct irq_data *d)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[d->hwirq].masked = true;
	raw_spin_unlock_irqrestore(&tc.lock, flags);
}

static void testchip_irq_unmask(struct irq_data *d)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[d->hwirq].masked = false;
	if (tc.lines[d->hwirq].pending)
		irq_work_queue(&tc.fire);
	raw_spin_unlock_irqrestore(&tc.lock, flags);
}

/* The edge flow acks every edge it takes; the latch is already cleared when it is delivered. */
static void testchip_irq_ack(struct irq_data *d)
{
}

static int testchip_irq_set_type(struct irq_data *d, unsigned int type)
{
	unsigned long flags;

	// Only edge types are accepted; a level type gets -EINVAL.
	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL;
	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[d->hwirq].irq_type = type;
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	return 0;
}

/* Delivers again an edge that the core held back while the interrupt was disabled. */
static int testchip_irq_retrigger(struct irq_data *d)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	testchip_latch(d->hwirq);
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	// Returning 1 tells the core that the edge was resent.
	return 1;
}

/* A requested interrupt starts with no edge latched, and a released one keeps none. */
static void testchip_mark_irq_requested(unsigned int offset, bool requested)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	tc.lines[offset].irq_requested = requested;
	tc.lines[offset].pending = false;
	raw_spin_unlock_irqrestore(&tc.lock, flags);
}

static int testchip_irq_reqres(struct irq_data *d)
{
	int ret;

	// Compares the global number, so refuse_irq=100 refuses hwirq 2. The refusal happens before
	// gpiochip_reqres_irq, so nothing is held afterwards.
	if (READ_ONCE(refuse_irq) == TESTCHIP_BASE + (int)d->hwirq)
		return -EBUSY;
	ret = gpiochip_reqres_irq(&tc.gc, d->hwirq);
	if (!ret)
		testchip_mark_irq_requested(d->hwirq, true);
	return ret;
}

static void testchip_irq_relres(struct irq_data *d)
{
	testchip_mark_irq_requested(d->hwirq, false);
	gpiochip_relres_irq(&tc.gc, d->hwirq);
}

static struct irq_chip testchip_irq_chip = {
	.name = "tk820-testchip",
	.irq_ack = testchip_irq_ack,
	.irq_mask = testchip_irq_mask,
	.irq_unmask = testchip_irq_unmask,
	.irq_set_type = testchip_irq_set_type,
	.irq_retrigger = testchip_irq_retrigger,
	.irq_request_resources = testchip_irq_reqres,
	.irq_release_resources = testchip_irq_relres,
};

static int testchip_irq_map(struct irq_domain *d, unsigned int virq, irq_hw_number_t hw)
{
	// Every interrupt of this domain uses the kernel's edge flow handler, which calls the ack,
	// mask and unmask callbacks above.
	irq_set_chip_and_handler(virq, &testchip_irq_chip, handle_edge_irq);
	irq_set_noprobe(virq);
	return 0;
}

static const struct irq_domain_ops testchip_domain_ops = {
	.map = testchip_irq_map,
};

static int testchip_show(struct seq_file *s, void *unused)
{
	// The offset was stored as the debugfs file's private data at creation.
	unsigned int offset = (uintptr_t)s->private;
	struct testchip_line l;
	unsigned long flags;

	raw_spin_lock_irqsave(&tc.lock, flags);
	// A snapshot is taken under the lock, and seq_printf formats it after the lock is released.
	l = tc.lines[offset];
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	// The guest test parses this exact format with sscanf, so field names and their order must
	// stay in step with it.
	seq_printf(s, "dir=%s level=%d requested=%d irq=%d writes=%u rises=%u pulse_ns=%lld\n",
		   l.output ? "out" : "in", l.level, l.requested, l.irq_requested, l.writes,
		   l.rises, (long long)l.pulse_ns);
	return 0;
}

static int testchip_open(struct inode *inode, struct file *file)
{
	return single_open(file, testchip_show, inode->i_private);
}

static ssize_t testchip_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int offset = (uintptr_t)file_inode(file)->i_private;
	unsigned long flags;
	unsigned int level;
	int ret;

	ret = kstrtouint_from_user(buf, count, 0, &level);
	if (ret)
		return ret;
	// Only 0 and 1 are accepted. Output lines get -EPERM, and on success the whole count is
	// consumed.
	if (level > 1)
		return -EINVAL;
	raw_spin_lock_irqsave(&tc.lock, flags);
	if (tc.lines[offset].output)
		ret = -EPERM;
	else
		testchip_set_level(offset, level);
	raw_spin_unlock_irqrestore(&tc.lock, flags);
	return ret ? ret : count;
}

static const struct file_operations testchip_line_fops = {
	.owner = THIS_MODULE,
	.open = testchip_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = single_release,
	.write = testchip_write,
};

static void testchip_dispose_irqs(void)
{
	unsigned int i, irq;

	// Mappings are disposed of before the domain is removed, because irq_domain_remove expects an
	// empty domain.
	for (i = 0; i < TESTCHIP_NGPIO; i++) {
		irq = irq_find_mapping(tc.domain, i);
		if (irq)
			irq_dispose_mapping(irq);
	}
	irq_domain_remove(tc.domain);
	irq_domain_free_fwnode(tc.fwnode);
}

static int __init testchip_init(void)
{
	char name[8];
	unsigned int i;
	int ret;

	raw_spin_lock_init(&tc.lock);
	// A hard irq_work runs testchip_fire in hard interrupt context, even on kernels where ordinary
	// irq_work is deferred to a thread.
	tc.fire = IRQ_WORK_INIT_HARD(testchip_fire);
	// Every line starts masked, so no edge is delivered until the core unmasks the interrupt when
	// it is requested.
	for (i = 0; i < TESTCHIP_NGPIO; i++)
		tc.lines[i].masked = true;

	tc.fwnode = irq_domain_alloc_named_fwnode("tk820-testchip");
	if (!tc.fwnode)
		return -ENOMEM;
	// The domain exists before the GPIO chip is added, because testchip_to_irq maps into it.
	tc.domain = irq_domain_create_linear(tc.fwnode, TESTCHIP_NGPIO, &testchip_domain_ops, NULL);
	if (!tc.domain) {
		irq_domain_free_fwnode(tc.fwnode);
		return -ENOMEM;
	}

	tc.gc.label = "tk820-testchip";
	tc.gc.owner = THIS_MODULE;
	tc.gc.base = TESTCHIP_BASE;
	tc.gc.ngpio = TESTCHIP_NGPIO;
	tc.gc.request = testchip_request;
	tc.gc.free = testchip_free;
	tc.gc.get_direction = testchip_get_direction;
	tc.gc.direction_input = testchip_direction_input;
	tc.gc.direction_output = testchip_direction_output;
	tc.gc.get = testchip_get;
	tc.gc.set = testchip_set;
	tc.gc.to_irq = testchip_to_irq;
	ret = gpiochip_add_data(&tc.gc, NULL);
	if (ret) {
		testchip_dispose_irqs();
		return ret;
	}

	tc.dir = debugfs_create_dir("tk820-testchip", NULL);
	for (i = 0; i < TESTCHIP_NGPIO; i++) {
		snprintf(name, sizeof(name), "%u", TESTCHIP_BASE + i);
		debugfs_create_file(name, 0600, tc.dir, (void *)(uintptr_t)i, &testchip_line_fops);
	}
	return 0;
}

static void __exit testchip_exit(void)
{
	// The debugfs files go first so no more writes can latch edges. irq_work_sync then waits for
	// any queued delivery before the domain is torn down.
	debugfs_remove_recursive(tc.dir);
	gpiochip_remove(&tc.gc);
	irq_work_sync(&tc.fire);
	testchip_dispose_irqs();
}

module_init(testchip_init);
module_exit(testchip_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test GPIO chip with injectable input edges for gpio-tk820");
