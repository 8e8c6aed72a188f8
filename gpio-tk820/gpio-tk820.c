// SPDX-License-Identifier: GPL-2.0
/*
 * Trigger and PPS lines of the multispectral camera. Rising edges on the external trigger input
 * and on the positioning receiver's PPS set bits of an event word and send SIGIO to the owner of
 * /dev/gpio-tk820; ioctls pulse the flash output and set the sensor-FPGA line.
 */
#include <linux/atomic.h>
#include <linux/delay.h>
#include <linux/fs.h>
#include <linux/gpio.h>
#include <linux/init.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/signal.h>
#include <linux/uaccess.h>

#define TK820_GPIO_FPGA		98
#define TK820_GPIO_TRIGGER_IN	100
#define TK820_GPIO_TRIGGER_OUT	101
#define TK820_GPIO_PPS		103

#define TK820_EVENT_TRIGGER	0x1
#define TK820_EVENT_PPS		0x2

#define TK820_IOCTL_FPGA_LOW	0
#define TK820_IOCTL_TRIGGER_OUT	1

#define TK820_PAD_CONFIG	0x1140

/* Pad configuration registers of the four lines; the pads come up in another function. */
static const phys_addr_t tk820_pad_regs[] = {
	0x1F00106C, 0x1F001074, 0x1F001078, 0x1F001080,
};

static atomic_t key_value = ATOMIC_INIT(0);
static int irq_num[2];
static struct fasync_struct *gpio_async;

/* Only its address is used: the cookie of both shared interrupt lines. */
static unsigned int gpio_irq_type = 1;
module_param(gpio_irq_type, uint, 0444);
MODULE_PARM_DESC(gpio_irq_type, "gpio irq type");

/* Off only where the module is loaded on a machine whose memory at those addresses is not the pads. */
static bool pin_mux = true;
module_param(pin_mux, bool, 0444);
MODULE_PARM_DESC(pin_mux, "write the pad configuration of the trigger and PPS lines at load");

static irqreturn_t trigger_in_gpio_isr(int irq, void *dev_id)
{
	atomic_or(TK820_EVENT_TRIGGER, &key_value);
	kill_fasync(&gpio_async, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

static irqreturn_t pps_gpio_isr(int irq, void *dev_id)
{
	atomic_or(TK820_EVENT_PPS, &key_value);
	kill_fasync(&gpio_async, SIGIO, POLL_IN);
	return IRQ_HANDLED;
}

/*
 * Hands out the event word and clears it; 0 on success, else the bytes left uncopied. It never
 * waits for an edge. The two lines are held off for the copy and the clear, so an edge in between
 * is delivered on enable and lands in the next word. No byte goes beyond the caller's count.
 */
static ssize_t key_value_read(struct file *filp, char __user *buf, size_t count, loff_t *ppos)
{
	u32 word;
	size_t len = min_t(size_t, count, sizeof(word));
	unsigned long left;

	disable_irq(irq_num[0]);
	disable_irq(irq_num[1]);
	word = atomic_read(&key_value);
	left = copy_to_user(buf, &word, len);
	atomic_set(&key_value, 0);
	enable_irq(irq_num[1]);
	enable_irq(irq_num[0]);

	if (left) {
		printk(KERN_ERR "copy_to_user error!\n");
		return left;
	}
	return 0;
}

/* The command is a plain number; the argument is not used and the result is always 0. */
static long tk820_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case TK820_IOCTL_TRIGGER_OUT:
		gpio_set_value(TK820_GPIO_TRIGGER_OUT, 1);
		/* msleep(1) may last two ticks; the flash wants a pulse of about 1 ms. */
		usleep_range(1000, 1200);
		gpio_set_value(TK820_GPIO_TRIGGER_OUT, 0);
		break;
	case TK820_IOCTL_FPGA_LOW:
		gpio_set_value(TK820_GPIO_FPGA, 0);
		break;
	default:
		gpio_set_value(TK820_GPIO_FPGA, 1);
		break;
	}
	return 0;
}

static int gpio_fasync(int fd, struct file *filp, int on)
{
	return fasync_helper(fd, filp, on, &gpio_async);
}

/* No release handler: the VFS takes a closing file off gpio_async itself. */
static const struct file_operations gpio_fops = {
	.owner = THIS_MODULE,
	.read = key_value_read,
	.unlocked_ioctl = tk820_ioctl,
	.fasync = gpio_fasync,
};

static struct miscdevice tri_dev = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "gpio-tk820",
	.fops = &gpio_fops,
};

static int tk820_setup_pads(void)
{
	void __iomem *reg;
	size_t i;

	for (i = 0; i < ARRAY_SIZE(tk820_pad_regs); i++) {
		reg = ioremap(tk820_pad_regs[i], 4);
		if (!reg) {
			printk(KERN_ERR "[%s]ioremap 0x%llx error!\n", __func__,
			       (unsigned long long)tk820_pad_regs[i]);
			return -ENOMEM;
		}
		writel(TK820_PAD_CONFIG, reg);
		iounmap(reg);
	}
	return 0;
}

static int __init gpio_tk820_init(void)
{
	int ret;

	if (pin_mux) {
		ret = tk820_setup_pads();
		if (ret)
			return ret;
	}

	ret = gpio_request_one(TK820_GPIO_FPGA, GPIOF_OUT_INIT_LOW, "fpga_gpio");
	if (ret) {
		printk(KERN_ERR "[%s]gpio %d request error!\n", __func__, TK820_GPIO_FPGA);
		return ret;
	}
	ret = gpio_request_one(TK820_GPIO_TRIGGER_OUT, GPIOF_OUT_INIT_LOW, "trigger_out_gpio");
	if (ret) {
		printk(KERN_ERR "[%s]gpio %d request error!\n", __func__, TK820_GPIO_TRIGGER_OUT);
		goto free_fpga;
	}

	ret = gpio_request_one(TK820_GPIO_TRIGGER_IN, GPIOF_IN, "trigger_in_gpio");
	if (ret) {
		printk(KERN_ERR "[%s]gpio %d request error!\n", __func__, TK820_GPIO_TRIGGER_IN);
		goto free_trigger_out;
	}
	irq_num[0] = gpio_to_irq(TK820_GPIO_TRIGGER_IN);
	ret = request_irq(irq_num[0], trigger_in_gpio_isr, IRQF_SHARED | IRQF_TRIGGER_RISING,
			  "trigger_in_gpio", &gpio_irq_type);
	if (ret) {
		printk(KERN_ERR "[%s %d]request_irq error!\n", __func__, 173);
		ret = -1;
		goto free_trigger_in;
	}

	ret = gpio_request_one(TK820_GPIO_PPS, GPIOF_IN, "pps_gpio");
	if (ret) {
		printk(KERN_ERR "[%s]gpio %d request error!\n", __func__, TK820_GPIO_PPS);
		goto free_trigger_in_irq;
	}
	irq_num[1] = gpio_to_irq(TK820_GPIO_PPS);
	ret = request_irq(irq_num[1], pps_gpio_isr, IRQF_SHARED | IRQF_TRIGGER_RISING,
			  "pps_gpio", &gpio_irq_type);
	if (ret) {
		printk(KERN_ERR "[%s %d]request_irq error!\n", __func__, 183);
		ret = -1;
		goto free_pps;
	}

	ret = misc_register(&tri_dev);
	if (ret) {
		printk(KERN_ERR "[%s]misc_register error!\n", __func__);
		goto free_pps_irq;
	}

	/* The board's start-up line; its figures are the board's, whatever the machine. */
	printk("kernel NR_IRQS %d %d\n", 64, 1);
	return 0;

free_pps_irq:
	free_irq(irq_num[1], &gpio_irq_type);
free_pps:
	gpio_free(TK820_GPIO_PPS);
free_trigger_in_irq:
	free_irq(irq_num[0], &gpio_irq_type);
free_trigger_in:
	gpio_free(TK820_GPIO_TRIGGER_IN);
free_trigger_out:
	gpio_free(TK820_GPIO_TRIGGER_OUT);
free_fpga:
	gpio_free(TK820_GPIO_FPGA);
	return ret;
}

static void __exit gpio_tk820_exit(void)
{
	free_irq(irq_num[1], &gpio_irq_type);
	free_irq(irq_num[0], &gpio_irq_type);
	gpio_free(TK820_GPIO_PPS);
	gpio_free(TK820_GPIO_FPGA);
	gpio_free(TK820_GPIO_TRIGGER_IN);
	gpio_free(TK820_GPIO_TRIGGER_OUT);
	misc_deregister(&tri_dev);
}

module_init(gpio_tk820_init);
module_exit(gpio_tk820_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Trigger input, PPS input, flash output and sensor-FPGA line of the multispectral camera");
