/*
 * What the kernel stand-in and a test share about the module under test: the symbols that
 * module_init, module_exit, module_param and MODULE_LICENSE leave in the module's object.
 */
#ifndef KERNEL_SHIM_ABI_H
#define KERNEL_SHIM_ABI_H

#ifdef __cplusplus
extern "C" {
#endif

/* One module parameter: type is the module_param type name ("uint", "bool"), value its variable. */
struct kshim_param {
	const char *name;
	const char *type;
	unsigned int perm;
	void *value;
};

/* Defined by module_init and module_exit in the module under test. */
int kshim_module_init(void);
void kshim_module_exit(void);

/* Defined by MODULE_LICENSE. */
extern const char kshim_module_license[];

#ifdef __cplusplus
}
#endif

#endif
