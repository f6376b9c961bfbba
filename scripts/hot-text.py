#!/usr/bin/env python3
"""Writes cmake/telnet-login-hot.ld: what telnet-login uses before
"login: ", placed together: its code, its read-only data, its zeroed data.

Every connection starts a copy that mostly waits at the prompt. The kernel
maps a program's file into each copy in aligned windows of 16 pages around
every page the copy touches, so start-up work scattered over the whole
program (the C library's start-up, string functions, stdio, time zones,
ours) maps nearly all of it into every copy; and each page of zeroed data
a copy writes is a page of its own. Gathered, they take a few windows and
two pages.

    scripts/hot-text.py [BUILD]   (default build-bench; as root; needs
                                   valgrind and perf)

It links BUILD's telnet-login once more with a link map and runs it on a
pseudo-terminal until it shows "login: ", as two starts: one with no client
address and no settings, and one as the package's daemons start it (a
client address that has a penalty already, looked up in a table on a /run
of its own in a mount namespace, and the package's settings file). The
code that ran under valgrind's callgrind is listed first; then, linked with
the list so far, native runs under perf show each first touch outside it
(code valgrind cannot see, such as the set-up of the vDSO, and the data),
until there is none. Run it again when what runs before the prompt
changes; scripts/bench.sh shows the figure ("Pss per copy"). A name in the
list that no longer exists costs nothing; what is missing from it is
merely placed with the rest.
"""

import bisect
import os
import pty
import re
import select
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT = os.path.join(ROOT, "cmake", "telnet-login-hot.ld")

# What is gathered: the output sections its input sections come from, the
# new output section, and where it goes: the code before the text, next to
# .init and the PLT; the data after .rodata, in the same segment (before
# it, it would land in the executable one).
CODE = ((".text", ".init", ".fini", "__libc_freeres_fn"), ".text.hot", "BEFORE .text")
RODATA = ((".rodata",), ".rodata.hot", "AFTER .rodata")
# Zeroed data: each page of it that a copy writes is a page of its own.
BSS = ((".bss",), ".bss.hot", "BEFORE .bss")
KINDS = (CODE, RODATA, BSS)


def relink_with_map(build, program, link_map):
    """Links telnet-login as the build does, into `program`, with a map,
    and with the list as OUTPUT holds it now."""
    with open(os.path.join(build, "CMakeFiles", "telnet-login.dir", "link.txt")) as f:
        command = shlex.split(f.read())
    command[command.index("-o") + 1] = program
    command.append("-Wl,-Map=" + link_map)
    if os.path.exists(OUTPUT) and not any(OUTPUT in word for word in command):
        command.append("-Wl,-T," + OUTPUT)
    subprocess.run(command, cwd=build, check=True)


def input_sections(link_map, kind):
    """(address, size, input section, file) of each input section of the
    output sections of `kind`, by address."""
    outputs = set(kind[0]) | {kind[1]}
    sections = []
    output = pending = None
    with open(link_map) as f:
        lines = f.read().split("\n")
    for line in lines[lines.index("Linker script and memory map"):]:
        m = re.match(r"^(\.\S+|__libc_freeres_fn)(\s+0x|$)", line)
        if m:
            output = m.group(1)
            continue
        # " .section 0xADDRESS 0xSIZE file", or the name on a line of its own.
        m = re.match(r"^ (\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            pending = m.group(1)
            address, size, file = m.group(2, 3, 4)
        else:
            m = re.match(r"^ (\S+)$", line)
            if m:
                pending = m.group(1)
            m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
            if not m or not pending:
                continue
            address, size, file = m.group(1, 2, 3)
        if output in outputs and int(size, 16) > 0:
            sections.append((int(address, 16), int(size, 16), pending, file.strip()))
        pending = None
    return sorted(sections)


def sections_of(addresses, link_map, kind):
    """The input sections, as (section, file), that hold `addresses`."""
    sections = input_sections(link_map, kind)
    starts = [s[0] for s in sections]
    found = []
    for a in addresses:
        k = bisect.bisect_right(starts, a) - 1
        if k >= 0 and a < sections[k][0] + sections[k][1]:
            found.append(sections[k][2:])
    return found


def start_until_prompt(argv, env, answers=()):
    """Starts argv on a pseudo-terminal; its pid once it shows "login: ".
    Each (text, answer) of `answers` is waited for and answered first."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execvpe(argv[0], argv, env)
    for text, answer in list(answers) + [(b"login: ", None)]:
        seen = b""
        deadline = time.time() + 120
        while text not in seen and time.time() < deadline:
            if select.select([fd], [], [], 0.5)[0]:
                try:
                    seen += os.read(fd, 4096)
                except OSError:
                    break
        if text not in seen:
            sys.exit("hot-text: no %r from %s: %r" % (text, argv[0], seen[-300:]))
        if answer is not None:
            os.write(fd, answer)
    time.sleep(0.5)
    return pid


def symbol(program, name):
    out = subprocess.run(["nm", program], capture_output=True, text=True, check=True).stdout
    return int(re.search(r"^([0-9a-f]+) T %s$" % name, out, re.M).group(1), 16)


def code_run(program, env, wrap):
    """The addresses (in the program's file) of the instructions `program`
    ran up to "login: ", as valgrind's callgrind counts them."""
    out = tempfile.mktemp(prefix="callgrind.", dir="/tmp")
    pid = start_until_prompt(list(wrap) + [
        "valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, "--dump-instr=yes",
        "--compress-strings=no", "--compress-pos=no", program], env)
    # callgrind writes its counts when asked to, the program still waiting.
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    addresses = []
    main = None  # where main ran: valgrind places the program where it likes
    for name in sorted(p for p in os.listdir("/tmp") if p.startswith(os.path.basename(out))):
        function = None
        with open(os.path.join("/tmp", name)) as f:
            for line in f:
                if line.startswith("fn="):
                    function = line[3:].strip()
                elif line.startswith("0x"):
                    a = int(line.split()[0], 16)
                    addresses.append(a)
                    if function == "main":
                        main = a if main is None else min(main, a)
        os.unlink(os.path.join("/tmp", name))
    base = main - symbol(program, "main")
    return [a - base for a in addresses]


def faults(program, env, wrap):
    """The page faults of a run of `program` up to "login: ", as perf
    records them: (instruction, address) pairs, in the program's file."""
    data = tempfile.mktemp(prefix="perf.", dir="/tmp")
    pid = start_until_prompt(list(wrap) + [
        "perf", "record", "-q", "-e", "page-faults", "-c", "1", "-d", "-o", data, program], env)
    os.kill(pid, 2)
    os.waitpid(pid, 0)
    script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,addr"],
                            capture_output=True, text=True).stdout
    os.unlink(data)
    pairs = [(int(w[1], 16), int(w[0], 16)) for w in (line.split() for line in script.split("\n"))
             if len(w) == 2]
    # The first instruction to fault is the program's entry point (_start).
    base = next(ip for ip, addr in pairs if ip == addr) - symbol(program, "_start")
    return [(ip - base, addr - base) for ip, addr in pairs]


def strings_of(code, link_map):
    """The string sections of the code sections `code`: a function's own
    (.rodata.FUNCTION.str*), and the file's (.rodata.str*) for files
    compiled without a section for each function."""
    code = set(code)
    files = {f for _, f in code}
    found = []
    for _, _, section, file in input_sections(link_map, RODATA):
        m = re.match(r"^\.rodata(\.(.*))?\.str[0-9.]+$", section)
        if m and file in files and (m.group(2) is None or (".text." + m.group(2), file) in code):
            found.append((section, file))
    return found


def pattern(section, file):
    """The linker script's name of one input section of one file."""
    m = re.match(r"^(.*/)?([^/(]+)\(([^)]+)\)$", file)
    where = "*%s:%s" % (m.group(2), m.group(3)) if m else "*" + os.path.basename(file)
    return "%s(%s)" % (where, section)


def write_list(hot):
    """Writes OUTPUT from {kind: [(section, file)...]}."""
    with open(OUTPUT, "w") as f:
        f.write("/* What telnet-login uses before \"login: \", together: its code before\n"
                "   the text, its read-only data after .rodata, its zeroed data before\n"
                "   .bss. Written by scripts/hot-text.py; sorted, so that a new list\n"
                "   differs from the old one only where the program does. */\n")
        for kind in KINDS:
            f.write("SECTIONS\n{\n  %s :\n  {\n" % kind[1])
            for section, file in sorted(hot[kind], key=lambda s: pattern(*s)):
                # .init and the PLT sit before the text already.
                if section not in (".init", ".fini", ".plt", ".plt.got"):
                    f.write("    %s\n" % pattern(section, file))
            f.write("  }\n}\nINSERT %s;\n" % kind[2])


def main():
    if os.geteuid() != 0:
        sys.exit("hot-text: run it as root (perf, and a /run of its own)")
    for tool, package in (("valgrind", "valgrind"), ("perf", "linux-perf")):
        if shutil.which(tool) is None:
            sys.exit("hot-text: needs %s (apt-get install %s)" % (tool, package))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench"))
    work = tempfile.mkdtemp(prefix="hot-text.")
    program, link_map = os.path.join(work, "telnet-login"), os.path.join(work, "telnet-login.map")
    # Two starts: as a start with no client address and no settings, and as
    # the package's daemons start it: a client address that has a penalty
    # already (one failed login), looked up in the table on a /run of its
    # own, with the package's settings file.
    plain, deployed = os.path.join(work, "plain"), os.path.join(work, "deployed")
    for etc in (plain, deployed):
        os.mkdir(etc)
        open(os.path.join(etc, "passwd"), "w").close()
    shutil.copy(os.path.join(ROOT, "examples", "penalties"), deployed)
    run = os.path.join(work, "run")
    os.mkdir(run)
    setup = ("mount --bind %s /run && mount -t tmpfs none /var/log && : > /run/utmp && "
             "exec \"$@\"" % run)
    env = {"PATH": "/usr/bin:/bin", "TELNET_COMSPEC": "/bin/sh"}
    starts = [(dict(env, ETC=plain), ()),
              (dict(env, ETC=deployed, REMOTE_ADDR="192.0.2.1"),
               ("unshare", "-m", "--propagation", "private", "sh", "-c", setup, "sh"))]
    relink_with_map(build, program, link_map)
    pid = start_until_prompt(list(starts[1][1]) + [program], starts[1][0],
                             [(b"login: ", b"nobody\r"), (b"password: ", b"wrong\r"),
                              (b"login failed.", None)])
    os.kill(pid, 9)
    os.waitpid(pid, 0)

    hot = {kind: [] for kind in KINDS}
    for start_env, wrap in starts:
        hot[CODE] += sections_of(code_run(program, start_env, wrap), link_map, CODE)
    hot[CODE] = list(dict.fromkeys(hot[CODE]))
    print("hot-text: %d code sections ran under valgrind" % len(hot[CODE]))
    # The strings the code that ran uses. The linker merges strings into one
    # blob per output section, where an address no longer names the input
    # section a string came from: the runs below cannot find them.
    hot[RODATA] = strings_of(hot[CODE], link_map)
    for _ in range(40):
        write_list(hot)
        relink_with_map(build, program, link_map)
        missed = {kind: [] for kind in KINDS}
        for start_env, wrap in starts:
            pairs = faults(program, start_env, wrap)
            missed[CODE] += sections_of([a for ip, a in pairs if ip == a], link_map, CODE)
            for kind in (RODATA, BSS):
                missed[kind] += sections_of([a for ip, a in pairs if ip != a], link_map, kind)
        new = 0
        for kind in KINDS:
            for s in dict.fromkeys(missed[kind]):
                if s not in hot[kind]:
                    hot[kind].append(s)
                    new += 1
                    print("hot-text: also %s %s" % s)
        if new == 0:
            break
    write_list(hot)
    shutil.rmtree(work)
    print("hot-text: %d code, %d read-only and %d zeroed data sections written to %s"
          % (len(hot[CODE]), len(hot[RODATA]), len(hot[BSS]), OUTPUT))


if __name__ == "__main__":
    main()
