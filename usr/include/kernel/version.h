/* Sources that test the kernel's version at compile time find no version
 * here and keep to the interfaces every version has; the applets that care
 * read the running kernel's release at run time. */
#ifndef ZAVIK_USER_KERNEL_VERSION_H
#define ZAVIK_USER_KERNEL_VERSION_H
#endif
