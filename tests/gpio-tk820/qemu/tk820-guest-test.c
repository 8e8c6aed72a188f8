/*
 * Runs inside the virtual machine as the last step of /init: loads the test GPIO chip and
 * gpio-tk820, drives the module through /dev/gpio-tk820 and the chip's debugfs files, checks the
 * kernel log, prints "N passed, N failed" and powers the machine off.
 *
 * Usage: tk820-guest-test <tk820-testchip.ko> <gpio-tk820.ko>
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The same global line numbers that the test chip exposes, from its base of 98. */
#define FPGA_LINE 98
#define TRIGGER_IN 100
#define TRIGGER_OUT 101
#define PPS 103

#define CHIP_DIR "/sys/kernel/debug/tk820-testchip/"
/* Writing a global line number here makes the chip refuse that line's interrupt; -1 turns refusal
   off. */
#define REFUSE_PARAM "/sys/module/tk820_testchip/parameters/refuse_irq"
#define NODE "/dev/gpio-tk820"
/* Loads with pin_mux off, so the module maps and writes no pad register. */
#define TK820_PARAMS "pin_mux=0"
#define STARTUP_LINE "kernel NR_IRQS 64 1"

/* Bits of /proc/sys/kernel/tainted that a kernel warning or oops sets. */
#define TAINT_DIE (1u << 7)
#define TAINT_WARN (1u << 9)

static int passed, failed;
/* Only on_sigio increments it, asynchronously, hence volatile sig_atomic_t. */
static volatile sig_atomic_t sigio_count;

static void __attribute__((format(printf, 2, 3))) check(bool ok, const char *fmt, ...)
{
	va_list ap;

	/* Each check prints one flushed line, so the console shows it even if the next step hangs or
	   powers off. */
	if (ok)
		passed++;
	else
		failed++;
	printf("%s - ", ok ? "ok" : "FAIL");
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
}

/* Also called from the alarm handler: no stdio, whose lock the interrupted code may hold. */
static void __attribute__((noreturn)) finish(void)
{
	char line[64];
	/* Formatted into a stack buffer and written with write(2), so it works both from normal code
	   and from on_alarm. */
	int n = snprintf(line, sizeof(line), "%d passed, %d failed\n", passed, failed);

	if (write(STDOUT_FILENO, line, n) != n)
		n = 0;
	/* sync runs before power-off so nothing written is lost. If reboot returns, the process exits
	   with status 1 when any check failed. */
	sync();
	reboot(RB_POWER_OFF);
	_exit(failed != 0);
}

/* A hang anywhere (a read that blocks, a lost signal) still ends the run with a result. */
static void on_alarm(int sig)
{
	static const char msg[] = "\nFAIL - the guest test did not finish in time\n";

	(void)sig;
	/* The timeout itself counts as one failure, so the summary can never read as a clean run. */
	failed++;
	if (write(STDOUT_FILENO, msg, sizeof(msg) - 1) < 0)
		failed++;
	finish();
}

/* The guest cannot go on (a missing file, a module that does not load): report and power off. */
static void __attribute__((noreturn, format(printf, 1, 2))) fatal(const char *fmt, ...)
{
	va_list ap;

	printf("FAIL - ");
	va_start(ap, fmt);
	vprintf(fmt, ap);
	va_end(ap);
	putchar('\n');
	fflush(stdout);
	failed++;
	finish();
}

static void on_sigio(int sig)
{
	(void)sig;
	sigio_count++;
}

static long now_ms(void)
{
	struct timespec ts;

	/* A monotonic clock, so a change of wall time cannot move a wait's deadline. */
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Waits up to two seconds for sigio_count to reach want. */
static bool wait_sigio(int want)
{
	/* SIGIO arrives asynchronously after the edge is written, so the count is polled every 1 ms
	   until it is reached or 2 s pass. */
	const struct timespec tick = {0, 1000000L};
	long deadline = now_ms() + 2000;

	while (sigio_count < want && now_ms() < deadline)
		nanosleep(&tick, NULL);
	return sigio_count >= want;
}

static bool write_file(const char *path, const char *text)
{
	int fd = open(path, O_WRONLY);
	bool ok;

	if (fd < 0)
		return false;
	ok = write(fd, text, strlen(text)) == (ssize_t)strlen(text);
	close(fd);
	return ok;
}

static bool read_file(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;

	if (fd < 0)
		return false;
	/* A single read of at most size - 1 bytes leaves room for the terminating NUL. */
	n = read(fd, buf, size - 1);
	close(fd);
	if (n < 0)
		return false;
	buf[n] = '\0';
	return true;
}

/* Mirrors what testchip_show prints for one line. dir holds up to 3 characters ("out") plus NUL,
   which matches %3s. */
struct line {
	char dir[4];
	int level, requested, irq;
	unsigned writes, rises;
	long long pulse_ns;
};

static struct line line_state(int gpio)
{
	/* All seven fields must parse, or the run ends; the defaults are never returned. */
	struct line l = {.dir = "?", .level = -1};
	char path[64], text[160];

	snprintf(path, sizeof(path), CHIP_DIR "%d", gpio);
	if (!read_file(path, text, sizeof(text)) ||
	    sscanf(text, "dir=%3s level=%d requested=%d irq=%d writes=%u rises=%u pulse_ns=%lld",
		   l.dir, &l.level, &l.requested, &l.irq, &l.writes, &l.rises, &l.pulse_ns) != 7)
		fatal("cannot read the state of line %d", gpio);
	return l;
}

static void set_input(int gpio, int level)
{
	char path[64];

	snprintf(path, sizeof(path), CHIP_DIR "%d", gpio);
	if (!write_file(path, level ? "1" : "0"))
		fatal("cannot set input line %d to %d: %s", gpio, level, strerror(errno));
}

/* A rising edge, then back low (the falling edge raises nothing). */
static void pulse_input(int gpio)
{
	set_input(gpio, 1);
	set_input(gpio, 0);
}

static int load_module(const char *path, const char *params)
{
	int fd = open(path, O_RDONLY | O_CLOEXEC);
	int ret;

	if (fd < 0)
		fatal("cannot open %s: %s", path, strerror(errno));
	/* Returns -1 and sets errno when the kernel rejects the module or its init fails. */
	ret = (int)syscall(SYS_finit_module, fd, params, 0);
	close(fd);
	return ret;
}

static int unload_module(const char *name)
{
	/* O_NONBLOCK makes the call fail at once with EWOULDBLOCK while the module is in use, instead
	   of waiting. */
	return (int)syscall(SYS_delete_module, name, O_NONBLOCK);
}

/* The kernel log from a mark on: /dev/kmsg records "prio,seq,usec,flags;text". */
static int kmsg_fd = -1;

static void kmsg_mark(void)
{
	/* Opened once and kept. Non-blocking, so reading stops with EAGAIN once it catches up instead
	   of waiting for new records. */
	if (kmsg_fd < 0)
		kmsg_fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
	/* Seeking to the end skips every record logged before this point. */
	if (kmsg_fd < 0 || lseek(kmsg_fd, 0, SEEK_END) < 0)
		fatal("cannot read /dev/kmsg: %s", strerror(errno));
}

struct kmsg {
	char text[8192];	/* the records' messages, one a line */
	char bad[2048];		/* warning-level or worse records and kernel splats, one a line */
};

/* Collects what the kernel logged since the mark; `expected` is a message allowed at any level. */
static void kmsg_since_mark(struct kmsg *k, const char *expected)
{
	char rec[1024];
	ssize_t n;

	k->text[0] = k->bad[0] = '\0';
	/* Each read returns one record. EPIPE means older records were overwritten and reading can
	   continue, while EAGAIN ends the loop. */
	while ((n = read(kmsg_fd, rec, sizeof(rec) - 1)) > 0 || (n < 0 && errno == EPIPE)) {
		char *msg, *end;
		int prio;

		if (n < 0)
			continue;	/* records overwritten since the mark */
		rec[n] = '\0';
		msg = strchr(rec, ';');
		if (!msg)
			continue;
		msg++;
		end = strchr(msg, '\n');
		if (end)
			*end = '\0';
		/* The first field packs facility and level, and its low 3 bits are the level. For example,
		   "4,12,345,-;text" gives level 4 (warning), so "text" is listed as bad unless it equals
		   expected. */
		prio = atoi(rec) & 7;
		/* Bounded so there is always room left for the newline and NUL that strcat adds. */
		strncat(k->text, msg, sizeof(k->text) - strlen(k->text) - 2);
		strcat(k->text, "\n");
		if ((prio <= 4 && !(expected && strcmp(msg, expected) == 0)) ||
		    strstr(msg, "WARNING") || strstr(msg, "BUG") || strstr(msg, "Call Trace")) {
			strncat(k->bad, msg, sizeof(k->bad) - strlen(k->bad) - 2);
			strcat(k->bad, "\n");
		}
	}
}

static void refuse_irq(int gpio)
{
	char text[16];

	snprintf(text, sizeof(text), "%d", gpio);
	if (!write_file(REFUSE_PARAM, text))
		fatal("cannot write " REFUSE_PARAM);
}

/* Checks that the module holds none of its four lines and no interrupt of them. */
static void check_lines_free(const char *when)
{
	static const int lines[] = {FPGA_LINE, TRIGGER_IN, TRIGGER_OUT, PPS};

	for (size_t i = 0; i < sizeof(lines) / sizeof(lines[0]); i++) {
		struct line l = line_state(lines[i]);

		check(!l.requested && !l.irq, "%s line %d and its interrupt are free", when, lines[i]);
	}
	check(access(NODE, F_OK) != 0, "%s " NODE " is not there", when);
}

static void failed_load(const char *tk820, int refused, const char *message)
{
	struct kmsg k;
	int ret, err;

	/* Must be set before the load so the chosen line's request_irq fails. */
	refuse_irq(refused);
	kmsg_mark();
	ret = load_module(tk820, TK820_PARAMS);
	err = errno;
	kmsg_since_mark(&k, NULL);
	/* The module's init returns -1, which the kernel reports as -EPERM, so the syscall gives -1
	   with errno EPERM. */
	check(ret == -1 && err == EPERM, "load with the interrupt of %d refused fails with -1 (%d, %s)",
	      refused, ret, strerror(err));
	check(strstr(k.text, message) != NULL, "the log says \"%s\"", message);
	check(strstr(k.text, "NR_IRQS") == NULL, "no start-up line after a failed load");
	check_lines_free("after the failed load");
	/* Refusal is turned off again so the next load can claim both interrupts. */
	refuse_irq(-1);
}

static unsigned read_word(int fd, ssize_t *ret)
{
	uint32_t word = 0xDEADBEEF;

	*ret = read(fd, &word, sizeof(word));
	return word;
}

static void edges_and_reads(int fd)
{
	ssize_t ret;
	unsigned word;
	int base;

	/* The module was just loaded and nothing has pulsed yet, so the word is 0 and the read does
	   not block. */
	word = read_word(fd, &ret);
	check(ret == 0, "a read with no edge returns 0 at once (%zd)", ret);
	check(word == 0, "the word starts at 0 (%u)", word);

	base = sigio_count;
	/* Each pulse is a rise and a fall, but only the rise signals. After three pulses the count is
	   exactly base + 3, which the check after the reads confirms. */
	for (int i = 1; i <= 3; i++) {
		pulse_input(TRIGGER_IN);
		check(wait_sigio(base + i), "trigger edge %d raises SIGIO (%d signals)", i,
		      sigio_count - base);
	}
	word = read_word(fd, &ret);
	check(ret == 0 && word == 1, "three trigger edges read as 1 (%zd, %u)", ret, word);
	word = read_word(fd, &ret);
	check(ret == 0 && word == 0, "the next read gives 0 (%zd, %u)", ret, word);
	check(sigio_count == base + 3, "no SIGIO on a falling edge or a read (%d)", sigio_count - base);

	base = sigio_count;
	pulse_input(PPS);
	check(wait_sigio(base + 1), "a PPS edge raises SIGIO");
	pulse_input(TRIGGER_IN);
	check(wait_sigio(base + 2), "a trigger edge after it raises SIGIO");
	word = read_word(fd, &ret);
	check(ret == 0 && word == 3, "PPS and trigger edges read as 3 (%zd, %u)", ret, word);

	/* A short read writes no byte past its count. */
	{
		unsigned char buf[4] = {0xAA, 0xAA, 0xAA, 0xAA};

		base = sigio_count;
		pulse_input(PPS);
		check(wait_sigio(base + 1), "PPS edge before a short read");
		/* The word is 2 (PPS only). A 2-byte read copies its low bytes, 02 00 on this
		   little-endian guest, and leaves bytes 2 and 3 untouched. */
		ret = read(fd, buf, 2);
		check(ret == 0 && buf[0] == 2 && buf[1] == 0 && buf[2] == 0xAA && buf[3] == 0xAA,
		      "a 2-byte read gets the word's low bytes only (%zd: %02x %02x %02x %02x)", ret,
		      buf[0], buf[1], buf[2], buf[3]);
	}

	/* An unwritable buffer: the bytes left, a log line, and the word cleared all the same. */
	{
		struct kmsg k;
		/* An anonymous read-only page gives a user buffer that copy_to_user cannot write. */
		void *ro = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);

		base = sigio_count;
		pulse_input(TRIGGER_IN);
		check(wait_sigio(base + 1), "trigger edge before an unwritable read");
		kmsg_mark();
		ret = read(fd, ro, 4);
		kmsg_since_mark(&k, NULL);
		/* The driver returns the bytes left uncopied, all 4, instead of an error code. */
		check(ret == 4, "a read into an unwritable buffer returns 4 (%zd)", ret);
		check(strstr(k.text, "copy_to_user error!") != NULL, "the log says copy_to_user error!");
		word = read_word(fd, &ret);
		check(ret == 0 && word == 0, "the word was cleared (%zd, %u)", ret, word);
	}
}

static void ioctls(int fd)
{
	struct line before, out, fpga;
	int ret, bsz = 0;
	static const struct {
		unsigned long cmd;
		int level;
	} fpga_cases[] = {{3, 1}, {0, 0}, {7, 1}, {0, 0}};

	before = line_state(FPGA_LINE);
	out = line_state(TRIGGER_OUT);
	check(ioctl(fd, 1, 0) == 0, "ioctl 1 returns 0");
	{
		struct line after = line_state(TRIGGER_OUT);

		/* The chip counts each 0 to 1 change of an output, so exactly one more rise and a final
		   level of 0 mean one pulse. */
		check(after.level == 0 && after.rises == out.rises + 1,
		      "ioctl 1 pulses line 101 once and leaves it low (level %d, %u pulses)",
		      after.level, after.rises - out.rises);
		/* pulse_ns is the time the chip measured between the rise and the fall. */
		check(after.pulse_ns >= 1000000, "the pulse lasts at least 1 ms (%lld ns)",
		      after.pulse_ns);
	}
	fpga = line_state(FPGA_LINE);
	check(fpga.writes == before.writes && fpga.level == before.level,
	      "ioctl 1 does not touch line 98");

	for (size_t i = 0; i < sizeof(fpga_cases) / sizeof(fpga_cases[0]); i++) {
		ret = ioctl(fd, fpga_cases[i].cmd, 0);
		fpga = line_state(FPGA_LINE);
		check(ret == 0 && fpga.level == fpga_cases[i].level,
		      "ioctl %lu returns 0 and sets line 98 to %d (%d, %d)", fpga_cases[i].cmd,
		      fpga_cases[i].level, ret, fpga.level);
	}

	/* The kernel answers command 2 (FIGETBSZ) itself: the driver never sees it. */
	before = line_state(FPGA_LINE);
	ret = ioctl(fd, 2, &bsz);
	check(ret == 0 && bsz > 0, "ioctl 2 is the kernel's block-size query (%d, %d)", ret, bsz);
	fpga = line_state(FPGA_LINE);
	check(fpga.writes == before.writes && fpga.level == 0, "ioctl 2 does not touch line 98");
}

int main(int argc, char **argv)
{
	const char *chip, *tk820;
	struct sigaction sa = {0};
	struct kmsg k;
	char text[32];
	int fd, ret, base;

	if (argc != 3) {
		fprintf(stderr, "usage: tk820-guest-test <tk820-testchip.ko> <gpio-tk820.ko>\n");
		return 2;
	}
	chip = argv[1];
	tk820 = argv[2];
	/* Line buffering keeps printf output in order with the raw write() calls of finish and
	   on_alarm. */
	setvbuf(stdout, NULL, _IOLBF, 0);
	signal(SIGALRM, on_alarm);
	/* One budget of 40 s for the whole run; a hang ends in on_alarm. */
	alarm(40);

	if (load_module(chip, "") != 0)
		fatal("cannot load %s: %s", chip, strerror(errno));

	/* Both refused loads run before the real one, and each must leave every line and interrupt
	   free for the next. */
	failed_load(tk820, TRIGGER_IN, "[gpio_tk820_init 173]request_irq error!");
	failed_load(tk820, PPS, "[gpio_tk820_init 183]request_irq error!");

	kmsg_mark();
	ret = load_module(tk820, TK820_PARAMS);
	/* The start-up line may appear at any log level without counting as bad. */
	kmsg_since_mark(&k, STARTUP_LINE);
	check(ret == 0, "gpio-tk820 loads (%s)", ret ? strerror(errno) : "ok");
	if (ret != 0)
		finish();
	check(strstr(k.text, STARTUP_LINE "\n") != NULL, "the log says \"" STARTUP_LINE "\"");
	check(k.bad[0] == '\0', "no warning while loading%s%s", k.bad[0] ? ":\n" : "", k.bad);
	check(read_file("/sys/module/gpio_tk820/parameters/gpio_irq_type", text, sizeof(text)) &&
	      strcmp(text, "1\n") == 0, "parameter gpio_irq_type reads 1");
	{
		struct line fpga = line_state(FPGA_LINE), out = line_state(TRIGGER_OUT);
		struct line trig = line_state(TRIGGER_IN), pps = line_state(PPS);

		check(fpga.requested && !strcmp(fpga.dir, "out") && fpga.level == 0,
		      "line 98 is an output at 0");
		check(out.requested && !strcmp(out.dir, "out") && out.level == 0,
		      "line 101 is an output at 0");
		check(trig.requested && trig.irq && !strcmp(trig.dir, "in"),
		      "line 100 is an input with its interrupt");
		check(pps.requested && pps.irq && !strcmp(pps.dir, "in"),
		      "line 103 is an input with its interrupt");
	}

	sa.sa_handler = on_sigio;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGIO, &sa, NULL);
	fd = open(NODE, O_RDWR);
	check(fd >= 0, NODE " opens (%s)", fd < 0 ? strerror(errno) : "ok");
	if (fd < 0)
		finish();
	/* F_SETOWN plus O_ASYNC sends SIGIO for each edge to this process; on_sigio must already be
	   installed so the signal is counted instead of ending the process. */
	check(fcntl(fd, F_SETOWN, getpid()) == 0 &&
	      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_ASYNC) == 0,
	      "the program owns the node with O_ASYNC");
	/* A still-open node holds a reference to the module, so the non-blocking delete fails with
	   EWOULDBLOCK. */
	check(unload_module("gpio_tk820") == -1 && errno == EWOULDBLOCK,
	      "an open node keeps the module loaded");

	edges_and_reads(fd);
	ioctls(fd);

	/* Closing takes the file off the signal list: a later edge is counted but signals nobody. */
	close(fd);
	base = sigio_count;
	pulse_input(TRIGGER_IN);
	fd = open(NODE, O_RDWR);
	if (fd >= 0) {
		ssize_t n;
		/* The word outlives the closed file: the edge pulsed while no file was open reads as 1
		   from the new file. sigio_count staying at base shows that no one was signalled. */
		unsigned word = read_word(fd, &n);

		check(n == 0 && word == 1 && sigio_count == base,
		      "after close an edge still sets the word but raises no SIGIO (%u, %d)", word,
		      sigio_count - base);
		close(fd);
	}

	kmsg_mark();
	ret = unload_module("gpio_tk820");
	kmsg_since_mark(&k, NULL);
	check(ret == 0, "gpio-tk820 unloads (%s)", ret ? strerror(errno) : "ok");
	check(k.bad[0] == '\0', "no warning while unloading%s%s", k.bad[0] ? ":\n" : "", k.bad);
	check_lines_free("after unload");

	ret = unload_module("tk820_testchip");
	check(ret == 0, "the test chip unloads (%s)", ret ? strerror(errno) : "ok");
	{
		/* An unreadable file becomes ~0UL, which sets every bit and so fails the check. */
		unsigned long tainted = read_file("/proc/sys/kernel/tainted", text, sizeof(text)) ?
						strtoul(text, NULL, 10) : ~0UL;

		check(!(tainted & (TAINT_WARN | TAINT_DIE)),
		      "no kernel warning or oops in the whole run (tainted %lu)", tainted);
	}
	finish();
	return 0;
}
