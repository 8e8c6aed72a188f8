/* Open files, their operations and the fasync list, as far as a character device uses them. */
#ifndef KSHIM_LINUX_FS_H
#define KSHIM_LINUX_FS_H

#include <linux/errno.h>
#include <linux/types.h>

KSHIM_BEGIN_DECLS

struct module;
struct inode;
struct file;
struct poll_table_struct;

/* The O_ASYNC bit of f_flags. */
#define FASYNC 020000

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *, loff_t, int);
	ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
	ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
	unsigned int (*poll)(struct file *, struct poll_table_struct *);
	long (*unlocked_ioctl)(struct file *, unsigned int, unsigned long);
	long (*compat_ioctl)(struct file *, unsigned int, unsigned long);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
	int (*fasync)(int, struct file *, int);
};

struct file {
	unsigned int f_flags;
	loff_t f_pos;
	const struct file_operations *f_op;
	void *private_data;
};

struct fasync_struct {
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
};

/* Adds (on != 0) or removes filp on *fapp: 1 when the list changed, 0 when not. */
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
/* Sends sig with band to the owner of every file on *fp; safe in interrupt context. */
void kill_fasync(struct fasync_struct **fp, int sig, int band);

KSHIM_END_DECLS

#endif
