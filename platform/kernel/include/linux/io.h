/* Device memory: mappings of physical addresses and 32-bit writes to them. */
#ifndef KSHIM_LINUX_IO_H
#define KSHIM_LINUX_IO_H

#include <linux/types.h>

KSHIM_BEGIN_DECLS

void __iomem *ioremap(phys_addr_t offset, size_t size);
void iounmap(volatile void __iomem *addr);
void writel(u32 value, volatile void __iomem *addr);

KSHIM_END_DECLS

#endif
