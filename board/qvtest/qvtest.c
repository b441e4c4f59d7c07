// SPDX-License-Identifier: GPL-2.0
// A module that does nothing but say when it comes and goes, with the parameter it was
// given: enough for insmod, rmmod and dmesg to be tried against a real kernel.
#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>

static int value;
module_param(value, int, 0444);
MODULE_PARM_DESC(value, "a number to report when loaded");

static char *label = "none";
module_param(label, charp, 0444);
MODULE_PARM_DESC(label, "a word to report when loaded");

static int __init qvtest_init(void)
{
	pr_info("qvtest: loaded with value=%d label=%s\n", value, label);
	return 0;
}

static void __exit qvtest_exit(void)
{
	pr_info("qvtest: unloaded\n");
}

module_init(qvtest_init);
module_exit(qvtest_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Quiver's test module");
