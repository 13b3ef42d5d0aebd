# The side of the script-workflow runtime that runs inside the interpreter.
#
# Two processes: this one, the relay, holds the channel to the program (its
# standard input and output) and never runs script code; it checks the
# script, confines itself and forks the script process, which confines itself
# further, runs the script in a restricted namespace and speaks to the relay
# over a pipe pair of its own. The relay passes on only well-formed requests,
# rebuilt from the fields it knows, so a script that escapes its namespace
# still owns nothing but that pipe. Neither process waits on a full pipe
# while the other side may be waiting for it to read: the relay queues what
# it passes on, and the script process writes only to the relay, which
# always reads it again once the program has taken its lines.
import ast
import builtins
import collections
import ctypes
import json
import os
import re
import resource
import select
import sys

PROTO_IN = os.dup(0)
PROTO_OUT = os.dup(1)
NULL = os.open("/dev/null", os.O_RDWR)
os.dup2(NULL, 0)
os.dup2(NULL, 1)
for fd in range(3, 1024):
    if fd not in (PROTO_IN, PROTO_OUT, NULL):
        try:
            os.close(fd)
        except OSError:
            pass

MAX_LINE = 64 << 20
MAX_ERROR_CHARS = 10000  # of an error message handed back


def encode_line(message):
    return (json.dumps(message) + "\n").encode("utf-8", "replace")


def write_line(fd, message):
    """A blocking write, for the script process: the relay always reads it."""
    data = memoryview(encode_line(message))
    while data:
        data = data[os.write(fd, data):]


class Outbox:
    """Lines for one descriptor, written as far as it takes them at the
    moment: the relay never waits on a full pipe while the other side may be
    waiting for the relay to read."""

    def __init__(self, fd):
        self.fd, self.chunks, self.offset, self.size = fd, collections.deque(), 0, 0
        self.gone = False

    def push(self, message):
        if not self.gone:
            data = encode_line(message)
            self.chunks.append(data)
            self.size += len(data)

    def flush(self):
        while self.chunks:
            head = self.chunks[0]
            try:
                n = os.write(self.fd, memoryview(head)[self.offset:])
            except BlockingIOError:
                return
            except OSError:  # the reader is gone; its end comes next
                self.gone, self.offset, self.size = True, 0, 0
                self.chunks.clear()
                return
            self.offset += n
            self.size -= n
            if self.offset == len(head):
                self.chunks.popleft()
                self.offset = 0

    def drain(self):
        """Everything, waiting as long as it takes: only for the program's
        side, which always reads."""
        poller = select.poll()
        poller.register(self.fd, select.POLLOUT)
        while True:
            self.flush()
            if not self.chunks:
                return
            poller.poll()


# What waits for a reader before the relay stops taking more from the side
# that fills it: the program and the script process are then read again as
# soon as their lines have gone out.
PROGRAM_BACKLOG = 1 << 20
SCRIPT_BACKLOG = 16 << 20


def parse_line(line):
    """A message, or None for a line that is not JSON (nesting too deep for
    the parser included: that is a broken line, not a crash of the relay)."""
    try:
        return json.loads(line.decode("utf-8", "replace"))
    except (ValueError, RecursionError, MemoryError):
        return None


# The most strings, and bytes outside strings, that a line of the script
# process may hold: a message has a few of each, and a line of millions of
# tiny values would cost the parser far more memory than its length.
MOST_STRINGS, MOST_OTHER = 32, 1024


def few_values(line):
    """True when a line holds no more values than a message may. Looked at
    before the parse, in time proportional to the line's length."""
    if b"\\" in line:
        # Escape pairs go left to right, so what is left of a run of
        # backslashes is one or none, and a quote after one is text.
        line = line.replace(b"\\\\", b"").replace(b'\\"', b"")
    if line.count(b'"') > 2 * MOST_STRINGS:
        return False
    other, at, inside = 0, 0, False
    while True:
        quote = line.find(b'"', at)
        end = len(line) if quote < 0 else quote
        if not inside:
            other += end - at
        if quote < 0:
            return other <= MOST_OTHER
        at, inside = quote + 1, not inside


class Lines:
    """Whole lines read from one descriptor. Each byte is looked at once for
    a line end, so a long line costs time in proportion to its length. A
    bounded reader takes lines of a few values only (others read as
    None)."""

    def __init__(self, fd, bounded=False):
        self.fd, self.buffer, self.closed, self.bounded = fd, bytearray(), False, bounded
        self.start = 0    # where the next line begins
        self.scanned = 0  # no line end between start and here
        self.queue = collections.deque()  # lines parsed and not yet handed out

    def fill(self):
        chunk = os.read(self.fd, 1 << 20)
        if not chunk:
            self.closed = True
        if self.start and self.start * 2 >= len(self.buffer):
            del self.buffer[:self.start]
            self.scanned -= self.start
            self.start = 0
        self.buffer.extend(chunk)

    def take(self):
        """The complete lines read so far, parsed (None for a bad line).
        Raises ValueError for a line longer than MAX_LINE."""
        out = list(self.queue)
        self.queue.clear()
        self.scan(out)
        return out

    def scan(self, out):
        """Appends the complete lines read so far to out, parsed."""
        while True:
            end = self.buffer.find(b"\n", self.scanned)
            if end < 0:
                self.scanned = len(self.buffer)
                if self.scanned - self.start > MAX_LINE:
                    raise ValueError("a message line is too long")
                return
            if end - self.start > MAX_LINE:
                raise ValueError("a message line is too long")
            line = bytes(self.buffer[self.start:end])
            out.append(None if self.bounded and not few_values(line) else parse_line(line))
            self.start = self.scanned = end + 1

    def next_blocking(self):
        while True:
            if not self.queue:
                self.scan(self.queue)
            if self.queue:
                return self.queue.popleft()
            if self.closed:
                os._exit(3)
            self.fill()


PROGRAM = Lines(PROTO_IN)
TO_PROGRAM = Outbox(PROTO_OUT)
INIT = PROGRAM.next_blocking()
TESTING = INIT.get("testing") or {}


# ---- confinement --------------------------------------------------------
# Each wall is a system facility: a session and parent-death signal, resource
# limits, Landlock (file reads only beneath the Python installation, no TCP,
# no signals or abstract sockets out of the domain), dropped capabilities and
# a seccomp allow-list built by the program.

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.syscall.restype = ctypes.c_long
PR_SET_PDEATHSIG, PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP = 1, 38, 22
SYS_LANDLOCK_CREATE_RULESET, SYS_LANDLOCK_ADD_RULE, SYS_LANDLOCK_RESTRICT_SELF = 444, 445, 446
SYS_CAPSET = 126
SIGKILL = 9


class ConfineError(Exception):
    pass


def fail_os(what):
    errno = ctypes.get_errno()
    raise ConfineError("%s: %s" % (what, os.strerror(errno)))


def die_with(parent):
    if LIBC.prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0:
        fail_os("parent-death signal")
    if os.getppid() != parent:  # the parent went before the signal was set
        os._exit(1)


def limit_resources():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    cpu = int(INIT.get("cpu_seconds", 600))
    # SIGXCPU at the soft limit tells the program which limit ended the run.
    resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu + 2))
    memory = int(INIT.get("memory_bytes", 1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))


def landlock_abi():
    if TESTING.get("landlock_missing"):
        return 0
    abi = LIBC.syscall(SYS_LANDLOCK_CREATE_RULESET, None, ctypes.c_size_t(0), ctypes.c_uint32(1))
    return abi if abi > 0 else 0


def readable_paths():
    """The Python installation, as the interpreter found it at start-up."""
    out = []
    for path in sys.path:
        if path and os.path.exists(path):
            out.append(path)
    return out


def landlock(abi):
    fs_rights = (1 << 13) - 1          # execute .. make_sym
    if abi >= 2:
        fs_rights |= 1 << 13           # refer
    if abi >= 3:
        fs_rights |= 1 << 14           # truncate
    if abi >= 5:
        fs_rights |= 1 << 15           # ioctl on devices
    net_rights = 3 if abi >= 4 else 0  # bind and connect TCP
    scoped = 3 if abi >= 6 else 0      # abstract sockets and signals
    fields = [("fs", ctypes.c_uint64), ("net", ctypes.c_uint64), ("scoped", ctypes.c_uint64)]

    class RulesetAttr(ctypes.Structure):
        _fields_ = fields

    class PathBeneath(ctypes.Structure):
        _pack_ = 1
        _fields_ = [("allowed", ctypes.c_uint64), ("fd", ctypes.c_int32)]

    attr = RulesetAttr(fs_rights, net_rights, scoped)
    size = 8 if abi < 4 else (16 if abi < 6 else 24)
    ruleset = LIBC.syscall(SYS_LANDLOCK_CREATE_RULESET, ctypes.byref(attr),
                           ctypes.c_size_t(size), ctypes.c_uint32(0))
    if ruleset < 0:
        fail_os("Landlock ruleset")
    try:
        read_file, read_dir = 1 << 2, 1 << 3
        for path in readable_paths():
            fd = os.open(path, os.O_PATH | os.O_CLOEXEC)
            try:
                allowed = read_file | (read_dir if os.path.isdir(path) else 0)
                rule = PathBeneath(allowed, fd)
                if LIBC.syscall(SYS_LANDLOCK_ADD_RULE, ctypes.c_int(ruleset), ctypes.c_int(1),
                                ctypes.byref(rule), ctypes.c_uint32(0)) != 0:
                    fail_os("Landlock rule for " + path)
            finally:
                os.close(fd)
        if LIBC.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
            fail_os("no_new_privs")
        if LIBC.syscall(SYS_LANDLOCK_RESTRICT_SELF, ctypes.c_int(ruleset), ctypes.c_uint32(0)) != 0:
            fail_os("Landlock")
    finally:
        os.close(ruleset)


CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 32, 4096, 16384, 1 << 18
SYS_PIVOT_ROOT, MNT_DETACH = 155, 2


def mount(source, target, kind, flags, data=None):
    if LIBC.mount(source, target, kind, ctypes.c_ulong(flags), data) != 0:
        fail_os("mount " + target.decode())


def private_mounts():
    """A mount namespace whose whole file system is the Python installation,
    read-only."""
    if TESTING.get("mount_namespace_missing"):
        raise ConfineError(
            "script workflows need Landlock or a private mount namespace, and "
            "this system offers neither")
    uid, gid = os.getuid(), os.getgid()
    if LIBC.unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0:
        raise ConfineError(
            "script workflows need Landlock or a private mount namespace, and "
            "this system offers neither (%s)" % os.strerror(ctypes.get_errno()))
    # The same ids inside, so that the installation's files keep their owners.
    for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                       ("gid_map", "%d %d 1" % (gid, gid))):
        fd = os.open("/proc/self/" + name, os.O_WRONLY)
        try:
            os.write(fd, text.encode())
        finally:
            os.close(fd)
    mount(None, b"/", None, MS_REC | MS_PRIVATE)
    root = "/tmp"
    mount(b"tmpfs", root.encode(), b"tmpfs", MS_NOSUID | MS_NODEV, b"size=64k,mode=0755")
    for path in readable_paths():
        target = root + path
        if os.path.isdir(path):
            os.makedirs(target, exist_ok=True)
        else:
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.close(os.open(target, os.O_WRONLY | os.O_CREAT, 0o644))
        mount(path.encode(), target.encode(), None, MS_BIND | MS_REC)
        # A remount keeps the flags the mount already has (a user namespace
        # may not drop them) and adds read-only.
        kept = os.statvfs(path).f_flag & (MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC)
        mount(None, target.encode(), None, MS_BIND | MS_REMOUNT | MS_RDONLY | kept)
    os.chdir(root)
    if LIBC.syscall(SYS_PIVOT_ROOT, b".", b".") != 0:
        fail_os("pivot_root")
    if LIBC.umount2(b".", MNT_DETACH) != 0:
        fail_os("umount")
    os.chdir("/")
    mount(None, b"/", None, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV)


def drop_capabilities():
    class Header(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class Data(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    header, data = Header(0x20080522, 0), (Data * 2)()
    if LIBC.syscall(SYS_CAPSET, ctypes.byref(header), ctypes.byref(data)) != 0:
        fail_os("capabilities")


def seccomp():
    if TESTING.get("without_seccomp"):
        return
    if LIBC.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        fail_os("no_new_privs")
    program = bytes.fromhex(INIT["filter"])

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    fprog = SockFprog(len(program) // 8, program)
    if LIBC.prctl(PR_SET_SECCOMP, 2, ctypes.byref(fprog), 0, 0) != 0:
        fail_os("seccomp")


def confine_relay():
    """Before the fork: what the relay and the script process share."""
    die_with(int(INIT["parent"]))
    if not TESTING.get("without_landlock"):
        abi = landlock_abi()
        if abi:
            # Landlock does not hide metadata: stat, access and readlink
            # still see every file. Where the machine allows it, the private
            # file system goes underneath, so the home folder is not there.
            try:
                private_mounts()
            except (ConfineError, OSError):
                pass
            landlock(abi)
        else:
            private_mounts()
    limit_resources()
    # The relay needs no privilege after this; in a user namespace it would
    # otherwise hold every capability of that namespace.
    drop_capabilities()


def confine_script(relay):
    """In the script process, before any script code runs."""
    die_with(relay)
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    abi = 0 if TESTING.get("without_landlock") else landlock_abi()
    if abi:
        # A second layer: a domain of its own, so the relay is out of reach
        # for ptrace and signals.
        landlock(abi)
    drop_capabilities()
    seccomp()


def fail(kind, message):
    TO_PROGRAM.push({"op": "fail", "kind": kind, "message": message})
    TO_PROGRAM.drain()
    os._exit(0)


# ---- the script's check -------------------------------------------------


class WorkflowError(Exception):
    pass


class RateLimited(Exception):
    pass


# Attribute names that reach frames, code or globals without an underscore.
BLOCKED_ATTRIBUTES = {
    "gi_frame", "gi_code", "gi_yieldfrom", "cr_frame", "cr_code", "cr_await", "cr_origin",
    "ag_frame", "ag_code", "ag_await", "f_globals", "f_locals", "f_builtins", "f_back",
    "f_code", "f_trace", "tb_frame", "tb_next", "format", "format_map", "mro",
}


def blocked(name):
    """A name the script may not use at all."""
    return name.startswith("_") and name != "_"


def blocked_attribute(name):
    """An attribute the script may not read: the list applies to attributes
    only, so the built-in `format` stays usable while `str.format`, which
    reads attributes named in its format string, does not."""
    return blocked(name) or name in BLOCKED_ATTRIBUTES


def refuse(name, node):
    raise WorkflowError("'%s' is not available to workflow scripts (line %d)"
                        % (name, getattr(node, "lineno", 0)))


def check_names(tree):
    for node in ast.walk(tree):
        names = []
        if isinstance(node, ast.Name):
            names = [node.id]
        elif isinstance(node, ast.Attribute):
            if blocked_attribute(node.attr):
                refuse(node.attr, node)
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            names = [node.name]
        elif isinstance(node, ast.arg):
            names = [node.arg]
        elif isinstance(node, ast.keyword) and node.arg is not None:
            names = [node.arg]
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            raise WorkflowError("workflow scripts cannot import (line %d)" % node.lineno)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            names = list(node.names)
        elif isinstance(node, ast.alias):
            names = [node.name]
        elif isinstance(node, ast.ExceptHandler) and node.name:
            names = [node.name]
        elif isinstance(node, ast.MatchClass):
            # A class pattern reads attributes by names the check never sees
            # (keywords, and positional ones through __match_args__).
            raise WorkflowError(
                "class patterns are not available to workflow scripts (line %d)" % node.lineno)
        elif isinstance(node, (ast.MatchAs, ast.MatchStar)) and node.name:
            names = [node.name]
        elif isinstance(node, ast.MatchMapping) and node.rest:
            names = [node.rest]
        for name in names:
            if blocked(name):
                refuse(name, node)


def prepare(script):
    """The compiled script, or the relay's failure message."""
    try:
        tree = ast.parse(script, "<workflow>")
        code = compile(tree, "<workflow>", "exec")
    except SyntaxError as exc:
        return None, ("syntax", str(exc))
    except (RecursionError, MemoryError, ValueError) as exc:
        return None, ("syntax", "%s: %s" % (type(exc).__name__, exc))
    if not TESTING.get("real_modules"):
        try:
            check_names(tree)
        except WorkflowError as exc:
            return None, ("workflow", str(exc))
    return code, None


# ---- the script process -------------------------------------------------


class Report(str):
    # No attributes of its own: one the script set (say, a `startswith` or
    # an `encode`) would answer the runtime's checks of a name or a size.
    __slots__ = ()

    @property
    def text(self):
        return str(self)

    def lines(self):
        return [line for line in str(self).splitlines() if line.strip()]


class Context:
    def __init__(self, args, cwd):
        self.args = args
        self.cwd = cwd
        self.results = {}


STATE = {"count": 0, "phase": None, "next_id": 0, "held": 0, "told": False,
         "unrun": 0, "unrun_bytes": 0}
PENDING = {}
CEILING = int(INIT.get("ceiling", 0))
# What the program may be asked to hold: one step, all the steps handed out
# and not yet answered, and one status line. The program keeps them outside
# the interpreter's memory limit, so the script waits for room instead.
HELD_BYTES = int(INIT.get("held_bytes", 64 << 20))
STEP_BYTES = min(int(INIT.get("step_bytes", 4 << 20)), HELD_BYTES)
# What the program holds for a step handed to it: its texts as many times over
# as a running sub-agent keeps them, and a fixed amount besides.
STEP_COPIES = int(INIT.get("step_copies", 9))
STEP_OVERHEAD = int(INIT.get("step_overhead", 1024))
MEMORY_BYTES = int(INIT.get("memory_bytes", 1 << 30))


def held_cost(size):
    return STEP_COPIES * size + STEP_OVERHEAD
STATUS_CHARS = int(INIT.get("status_chars", 2000))
# Step numbers the program takes (it keeps them as 32-bit and 53-bit integers).
MAX_INDEX, MAX_ID = (1 << 31) - 2, 1 << 53
CHANNEL = {}  # the script process's pipe pair to the relay


def send(message):
    write_line(CHANNEL["out"], message)


class Future:
    """A result to come: a step's reply, or a group of tasks. Its waiters
    are anything with a step(): a task, or one of parallel's helpers."""
    __slots__ = ("done", "value", "error", "waiters")

    def __init__(self):
        self.done, self.value, self.error, self.waiters = False, None, None, []

    def resolve(self, value=None, error=None):
        if self.done:
            return
        self.done, self.value, self.error = True, value, error
        waiters, self.waiters = self.waiters, []
        for waiter in waiters:
            READY.append(waiter)

    def result(self):
        if self.error is not None:
            raise self.error
        return self.value

    def __await__(self):
        if not self.done:
            yield self
        return self.result()


READY = collections.deque()  # tasks that can go on, taken from the front


class Task:
    __slots__ = ("coroutine", "future")

    def __init__(self, coroutine):
        self.coroutine, self.future = coroutine, Future()
        READY.append(self)

    def step(self):
        future = self.future
        try:
            waiting = self.coroutine.send(None)
        except StopIteration as stop:
            future.resolve(stop.value)
            return
        except BaseException as exc:
            future.resolve(error=exc)
            return
        if isinstance(waiting, Future):
            if waiting.done:
                READY.append(self)
            else:
                waiting.waiters.append(self)
        else:
            READY.append(self)


def run_until_complete(coroutine):
    main = Task(coroutine)
    while not main.future.done:
        if READY:
            READY.popleft().step()
            continue
        if not PENDING:
            raise WorkflowError("the workflow waits on nothing")
        message = CHANNEL["in"].next_blocking()  # every task waits on a reply
        future = PENDING.pop(message.get("id"), None) if isinstance(message, dict) else None
        if future is not None:
            future.resolve(message)
    return main.future.result()


class Awaitable:
    """An awaitable the script holds; it never exposes a coroutine."""
    __slots__ = ("make",)

    def __init__(self, make):
        self.make = make

    def __await__(self):
        return (yield from self.make().__await__())


def plain(text):
    """A text as the built-in type itself, whatever type of text it came as,
    so that the runtime's checks use the built-in methods. TypeError for
    anything that is not text."""
    return str.__str__(text)


def utf8_size(text):
    # The built-in methods, whatever type of text it is; ASCII is counted
    # without a copy, as a fan-out sizes every step it makes.
    if str.isascii(text):
        return str.__len__(text)
    return len(str.encode(text, "utf-8", "surrogatepass"))


def step_size(prompt, kind, description):
    isascii, length = str.isascii, str.__len__
    if isascii(prompt) and isascii(kind) and isascii(description):
        return length(prompt) + length(kind) + length(description)
    return utf8_size(prompt) + utf8_size(kind) + utf8_size(description)


ROOM = [Future()]  # resolved whenever a step's bytes are given back


def give_back(size):
    STATE["held"] -= size
    room, ROOM[0] = ROOM[0], Future()
    room.resolve()


def size_text(n):
    return "%.1f MiB" % (n / (1 << 20)) if n >= 1 << 20 else "%d bytes" % n


def check_size(index, size):
    if size > STEP_BYTES:
        raise WorkflowError(
            "agent step %d is too large: its prompt, type and description hold %d bytes, more "
            "than the %s a step may have" % (index + 1, size, size_text(STEP_BYTES)))


def tell_waiting():
    """Says once in a run that steps wait for room."""
    if not STATE["told"]:
        STATE["told"] = True
        status_line(
            "agent steps wait for room: the steps handed out hold %s, and a workflow "
            "may have at most %s of steps waiting or running"
            % (size_text(STATE["held"]), size_text(HELD_BYTES)))


class Step(Awaitable):
    # Small: a fan-out may hold a million of them before the first one runs.
    __slots__ = ("index", "prompt", "kind", "verify", "description", "made")

    def __init__(self, index, prompt, kind, verify, description, made=0):
        self.index, self.prompt, self.kind = index, prompt, kind
        self.verify, self.description = verify, description
        self.made = made  # counted among the steps made and not run yet

    def __await__(self):
        return (yield from self.run().__await__())

    async def run(self):
        if self.made:
            STATE["unrun"] -= 1
            STATE["unrun_bytes"] -= self.made
            self.made = 0
        prompt, kind = plain(self.prompt), plain(self.kind)
        description = plain(self.description or STATE["phase"] or kind)
        size = step_size(prompt, kind, description)
        check_size(self.index, size)  # the phase may have changed its description
        size = held_cost(size)
        while STATE["held"] and STATE["held"] + size > HELD_BYTES:
            tell_waiting()
            await ROOM[0]
        STATE["next_id"] += 1
        rid = STATE["next_id"]
        future = Future()
        PENDING[rid] = future
        STATE["held"] += size
        try:
            send({"op": "step", "id": rid, "index": self.index, "type": kind,
                  "verify": self.verify, "prompt": prompt, "description": description})
            reply = await future
        finally:
            give_back(size)
        if "error" in reply:
            if reply.get("kind") == "RateLimited":
                raise RateLimited(reply["error"])
            if reply.get("kind") == "workflow":
                raise WorkflowError(reply["error"])
            raise RuntimeError(reply["error"])
        return Report(reply.get("report") or "")


def is_awaitable(value):
    return isinstance(value, Awaitable) or hasattr(value, "__await__")


def ceiling_error():
    return WorkflowError(
        "workflow exceeded the %d-agent ceiling (raise or lift it with "
        "KESTROVE_WORKFLOW_MAX_AGENTS, 0 = unlimited)" % CEILING)


def agent(prompt, type="explore", verify=False, description=""):
    index = STATE["count"]
    STATE["count"] = index + 1
    if CEILING > 0 and index >= CEILING:
        raise ceiling_error()
    if index > MAX_INDEX:
        raise WorkflowError("workflow made more agent steps than the runtime can number")
    prompt, kind, description = str(prompt), str(type), str(description or "")
    size = step_size(prompt, kind, description or STATE["phase"] or kind)
    if size > STEP_BYTES:
        check_size(index, size)
    STATE["unrun"] += 1
    STATE["unrun_bytes"] += size
    return Step(index, prompt, kind, bool(verify), description, size or 1)


async def wrap(item):
    return await item


NOTHING = object()  # no item taken and not yet started

# How many of parallel's items are started before those started get their
# turn: the first step leaves at once, however many follow it.
START_BATCH = 64


class Gather:
    """The items of one parallel call, run together. They are taken from
    their source and started as tasks in order, a batch at a time, and a
    step only once the steps handed out leave room for it: until then it
    stays a pending step, so that a fan-out of a million steps holds small
    objects rather than a million waiting tasks, and a step given back wakes
    the one waiting here rather than all of them. Resolved with the results
    in order, or with the first failure; the items left are still started
    after a failure."""
    __slots__ = ("source", "pending", "results", "left", "future")

    def __init__(self, source):
        self.source, self.pending = source, NOTHING
        self.results, self.left, self.future = [], 0, Future()
        READY.append(self)

    def step(self):
        batch = START_BATCH
        while self.source is not None:
            item = self.pending
            if item is NOTHING:
                try:
                    item = next(self.source)
                except StopIteration:
                    self.source = None
                    break
                except BaseException as exc:
                    # The script's own generator failed part way: the group
                    # fails with it, and nothing more is taken from it.
                    self.source = None
                    self.future.resolve(error=exc)
                    return
                self.pending = item
            if isinstance(item, Step) and STATE["held"] and \
                    STATE["held"] + held_cost(item.made) > HELD_BYTES:
                tell_waiting()
                ROOM[0].waiters.append(self)
                return
            if not batch:
                READY.append(self)
                return
            batch -= 1
            self.pending = NOTHING
            index = len(self.results)
            self.results.append(None)
            self.left += 1
            task = Task(wrap(item))
            task.future.waiters.append(Finished(self, index, task.future))
        if not self.left:
            self.future.resolve(self.results)


class Finished:
    """Takes one item's result into its Gather once the item has ended."""
    __slots__ = ("group", "index", "future")

    def __init__(self, group, index, future):
        self.group, self.index, self.future = group, index, future

    def step(self):
        group, future = self.group, self.future
        if group.future.done:
            return
        if future.error is not None:
            group.future.resolve(error=future.error)  # the first failure leaves at once
            return
        group.results[self.index] = future.value
        group.left -= 1
        if not group.left and group.source is None:
            group.future.resolve(group.results)


def parallel(*items):
    if len(items) == 1 and not is_awaitable(items[0]) and hasattr(items[0], "__iter__"):
        if CEILING > 0:
            # Made whole first: a fan-out past the ceiling fails before any
            # of its steps starts, and a failure part way drops the steps
            # made so far.
            items = list(items[0])
        else:
            # No ceiling: the steps are taken from the script's iterable as
            # they start, so that the first of a million leaves at once
            # instead of after all of them are made.
            source = iter(items[0])

            async def run_taken():
                return await Gather(source).future

            return Awaitable(run_taken)

    async def run_all():
        if not items:
            return []
        return await Gather(iter(items)).future

    return Awaitable(run_all)


def pipeline(*steps):
    async def run_steps():
        result = None
        for step in steps:
            if is_awaitable(step):
                result = await step
            elif callable(step):
                result = step(result)
                if is_awaitable(result):
                    result = await result
            else:
                result = step
        return result

    return Awaitable(run_steps)


class phase:
    def __init__(self, name):
        self.name = str(name)

    def __enter__(self):
        self.previous = STATE["phase"]
        STATE["phase"] = self.name
        status_line("▸ " + self.name)
        return self

    def __exit__(self, *exc):
        STATE["phase"] = self.previous
        return False


def status_line(text):
    # Only the start of a long line is ever shown: the rest never leaves.
    send({"op": "status", "text": text[:STATUS_CHARS]})


def log(value):
    status_line(str(value))


def script_print(*values):
    status_line(" ".join(str(v) for v in values))


def safe_getattr(obj, name, *default):
    if isinstance(name, str):
        name = plain(name)  # the check and the look-up read the same text
    if type(name) is not str or blocked_attribute(name):
        raise AttributeError("attribute %r is not available to workflow scripts" % (name,))
    return getattr(obj, name, *default)


def safe_hasattr(obj, name):
    if isinstance(name, str):
        name = plain(name)
    if type(name) is not str or blocked_attribute(name):
        return False
    return hasattr(obj, name)


def safe_type(obj):
    # type(type(x)) would be the real `type`, whose three-argument form
    # makes classes with any attributes the script names in strings.
    found = type(obj)
    return safe_type if issubclass(found, type) else found


def builtins_table():
    names = [
        "abs", "all", "any", "bool", "bytes", "dict", "divmod", "enumerate", "filter", "float",
        "format", "frozenset", "int", "isinstance", "issubclass", "len", "list", "map", "max",
        "min", "next", "range", "repr", "reversed", "round", "set", "slice", "sorted", "str",
        "sum", "tuple", "zip", "True", "False", "None", "Exception", "ValueError", "KeyError",
        "IndexError", "TypeError", "RuntimeError", "StopIteration",
    ]
    table = {name: getattr(builtins, name) for name in names}
    table.update(getattr=safe_getattr, hasattr=safe_hasattr, type=safe_type)
    if TESTING.get("real_modules"):
        # Only the confinement tests: the namespace check is out of the way
        # and what is left to stop the script is the operating system.
        table.update(open=open, os=os, ctypes=ctypes, OSError=OSError)
    return table


def out_of_memory():
    """What a script that ran out of memory is told: most often it made many
    steps with long prompts, each kept until it runs."""
    text = "the workflow script ran out of memory (it may use %s)" % size_text(MEMORY_BYTES)
    if STATE["unrun"]:
        text += ("; %d agent steps it made and did not run yet hold %s of prompts: make fewer "
                 "steps at once, or let them share one prompt text"
                 % (STATE["unrun"], size_text(STATE["unrun_bytes"])))
    return text


def outcome(code):
    try:
        namespace = {
            "__builtins__": builtins_table(), "agent": agent, "parallel": parallel,
            "pipeline": pipeline, "phase": phase, "log": log, "print": script_print,
            "ctx": Context(INIT["args"], INIT["cwd"]),
        }
        if TESTING.get("real_modules"):
            namespace.update(open=open, os=os, ctypes=ctypes)
        exec(code, namespace)
        workflow = namespace.get("workflow")
        if not callable(workflow):
            raise WorkflowError("your script must define `async def workflow(ctx): ...`")
        result = workflow(namespace["ctx"])
        if is_awaitable(result):
            result = run_until_complete(wrap(result))
        if result is None:
            return {"op": "done", "report": "(workflow returned no report)"}
        done = {"op": "done", "report": str(result).strip()}
        if len(json.dumps(done)) >= MAX_LINE:
            raise WorkflowError(
                "the workflow's report is too large to hand back (%d characters; a report "
                "may take at most %d MiB as a message)" % (len(done["report"]), MAX_LINE >> 20))
        return done
    except WorkflowError as exc:
        return {"op": "fail", "kind": "workflow", "message": str(exc)[:MAX_ERROR_CHARS]}
    except MemoryError:
        return {"op": "fail", "kind": "workflow", "message": out_of_memory()}
    except BaseException as exc:
        return {"op": "fail", "kind": "other", "type": type(exc).__name__,
                "message": str(exc)[:MAX_ERROR_CHARS]}


def script_process(code, relay, from_relay, to_relay):
    try:
        os.dup2(NULL, 2)  # the program's error pipe is the relay's alone
        for fd in (PROTO_IN, PROTO_OUT):
            os.close(fd)
        confine_script(relay)
    except BaseException:
        os._exit(4)
    CHANNEL["in"], CHANNEL["out"] = Lines(from_relay), to_relay
    message = outcome(code)
    try:
        send(message)
    except BaseException:
        os._exit(5)
    os._exit(0)


# ---- the relay ----------------------------------------------------------

PROTOCOL_ERROR = "the workflow script broke the runtime's protocol"


class Handed:
    """The steps passed on to the program: their indices, and the bytes of
    those not answered yet, which the program holds."""

    def __init__(self):
        self.indices, self.sizes, self.held = set(), {}, 0

    def answered(self, rid):
        if type(rid) is int and rid in self.sizes:
            self.held -= self.sizes.pop(rid)
            return True
        return False


def valid_request(message, handed):
    """True when the script process may send this; records a step."""
    if not isinstance(message, dict):
        return False
    op = message.get("op")
    if op == "status":
        text = message.get("text")
        return isinstance(text, str) and len(text) <= STATUS_CHARS
    if op == "step":
        rid, index = message.get("id"), message.get("index")
        if type(rid) is not int or type(index) is not int:
            return False
        if rid in handed.sizes or index in handed.indices:
            return False
        if not 0 < rid <= MAX_ID or not 0 <= index <= MAX_INDEX or (CEILING > 0 and index >= CEILING):
            return False
        if not all(isinstance(message.get(k), str) for k in ("type", "prompt", "description")):
            return False
        if not isinstance(message.get("verify"), bool):
            return False
        size = step_size(message["prompt"], message["type"], message["description"])
        if size > STEP_BYTES:
            return False
        size = held_cost(size)
        if handed.held and handed.held + size > HELD_BYTES:  # as the script waits
            return False
        handed.indices.add(index)
        handed.sizes[rid] = size
        handed.held += size
        return True
    if op == "done":
        return isinstance(message.get("report"), str)
    if op == "fail":
        return message.get("kind") in ("workflow", "other") and all(
            isinstance(message.get(k, ""), str) for k in ("message", "type"))
    return False


def rebuilt(message):
    """A valid request anew, from the fields the program takes: nothing else
    the script put in it goes on."""
    op = message["op"]
    keys = {"status": ("text",), "done": ("report",),
            "step": ("id", "index", "type", "verify", "prompt", "description"),
            "fail": ("kind", "message", "type")}[op]
    out = {"op": op}
    for key in keys:
        if key in message:
            out[key] = message[key]
    return out


def relay(child, from_script, to_script):
    script = Lines(from_script, bounded=True)
    to_script_box = Outbox(to_script)
    handed = Handed()
    final = None
    while not script.closed:
        # Each side is read unless what waits for the other is large, and
        # written only as far as it takes: nothing here waits on a full pipe.
        poller = select.poll()
        if to_script_box.size < SCRIPT_BACKLOG:
            poller.register(PROTO_IN, select.POLLIN)
        if TO_PROGRAM.size < PROGRAM_BACKLOG:
            poller.register(from_script, select.POLLIN)
        if TO_PROGRAM.chunks:
            poller.register(PROTO_OUT, select.POLLOUT)
        if to_script_box.chunks:
            poller.register(to_script, select.POLLOUT)
        for fd, _ in poller.poll():
            if fd == PROTO_OUT:
                TO_PROGRAM.flush()
            elif fd == to_script:
                to_script_box.flush()
            elif fd == PROTO_IN:
                PROGRAM.fill()
                if PROGRAM.closed:
                    os._exit(3)
                for message in PROGRAM.take():
                    if isinstance(message, dict) and message.get("op") == "reply" \
                            and handed.answered(message.get("id")):
                        to_script_box.push(message)
                to_script_box.flush()
            else:
                script.fill()
                try:
                    messages = script.take()
                except ValueError:  # a line longer than any message
                    fail("workflow", PROTOCOL_ERROR)
                for message in messages:
                    if not valid_request(message, handed):
                        fail("workflow", PROTOCOL_ERROR)
                    message = rebuilt(message)
                    if message["op"] in ("done", "fail"):
                        # Passed on once the process has ended; the last one
                        # counts, as a script can only end once.
                        final = message
                    else:
                        TO_PROGRAM.push(message)
                TO_PROGRAM.flush()
    _, status = os.waitpid(child, 0)
    if final is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0:
        TO_PROGRAM.push(final)
    elif os.WIFEXITED(status) and os.WEXITSTATUS(status) == 4:
        fail("confine", "the script process could not confine itself")
    elif os.WIFSIGNALED(status):
        TO_PROGRAM.push({"op": "fail", "kind": "ended", "signal": os.WTERMSIG(status)})
    else:
        code = os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1
        TO_PROGRAM.push({"op": "fail", "kind": "ended", "exit": code})
    TO_PROGRAM.drain()
    os._exit(0)


def main():
    try:
        confine_relay()
    except Exception as exc:  # never run a script unconfined
        fail("confine", str(exc))
    code, failure = prepare(INIT["script"])
    if failure is not None:
        fail(*failure)
    to_script_r, to_script_w = os.pipe()
    from_script_r, from_script_w = os.pipe()
    me = os.getpid()
    try:
        child = os.fork()
    except OSError as exc:
        fail("confine", "cannot start the script process: " + str(exc))
    if child == 0:
        os.close(to_script_w)
        os.close(from_script_r)
        script_process(code, me, to_script_r, from_script_w)
    os.close(to_script_r)
    os.close(from_script_w)
    try:
        for fd in (PROTO_OUT, to_script_w):
            os.set_blocking(fd, False)
        seccomp()
    except Exception as exc:
        fail("confine", str(exc))
    relay(child, from_script_r, to_script_w)


main()
