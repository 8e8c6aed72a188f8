/* The module itself: its reference count stands in for the kernel's module refcount. */
#ifndef KSHIM_LINUX_MODULE_H
#define KSHIM_LINUX_MODULE_H

#include <linux/init.h>
#include <linux/moduleparam.h>
#include <linux/types.h>

KSHIM_BEGIN_DECLS

struct module {
	int refcnt;
};

extern struct module __this_module;
#define THIS_MODULE (&__this_module)

KSHIM_END_DECLS

#define MODULE_LICENSE(text) const char kshim_module_license[] = text
#define MODULE_DESCRIPTION(text) \
	extern const char kshim_module_description[]; \
	const char kshim_module_description[] = text
#define MODULE_AUTHOR(text) \
	extern const char kshim_module_author[]; \
	const char kshim_module_author[] = text

#endif
