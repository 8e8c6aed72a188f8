/* Module entry points become plain functions that the harness calls to load and unload. */
#ifndef KSHIM_LINUX_INIT_H
#define KSHIM_LINUX_INIT_H

#include "../../kernel_shim_abi.h"

#define __init
#define __exit

#define module_init(fn) \
	int kshim_module_init(void) { return fn(); } \
	extern int kshim_module_init(void)
#define module_exit(fn) \
	void kshim_module_exit(void) { fn(); } \
	extern void kshim_module_exit(void)

#endif
