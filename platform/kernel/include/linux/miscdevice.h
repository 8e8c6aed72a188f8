/* Misc character devices: one node under /dev per registered device. */
#ifndef KSHIM_LINUX_MISCDEVICE_H
#define KSHIM_LINUX_MISCDEVICE_H

#include <linux/fs.h>
#include <linux/types.h>

KSHIM_BEGIN_DECLS

#define MISC_DYNAMIC_MINOR 255

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
};

int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);

KSHIM_END_DECLS

#endif
