/* module_param leaves a kshim_param the harness reads and sets before loading, as insmod would. */
#ifndef KSHIM_LINUX_MODULEPARAM_H
#define KSHIM_LINUX_MODULEPARAM_H

#include <linux/types.h>
#include "../../kernel_shim_abi.h"

/* These map the type word given to module_param to a C type, for the type check below. */
typedef unsigned int kshim_param_type_uint;
typedef int kshim_param_type_int;
typedef bool kshim_param_type_bool;

/* Fails to compile if the variable's declared type differs from the named type. It then emits a
   kshim_param record of name, type text, permission and address. The final extern declaration
   takes the caller's semicolon. */
#define module_param(name, type, perm) \
	_Static_assert(__builtin_types_compatible_p(__typeof__(name), kshim_param_type_##type), \
		       "module_param type of " #name); \
	extern const struct kshim_param kshim_param_##name; \
	const struct kshim_param kshim_param_##name = { #name, #type, perm, &name }; \
	extern const struct kshim_param kshim_param_##name

#define MODULE_PARM_DESC(name, desc) \
	extern const char kshim_param_desc_##name[]; \
	const char kshim_param_desc_##name[] = desc

#endif
