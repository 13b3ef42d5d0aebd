# The side of the script-workflow runtime that runs inside the interpreter
# process. It confines the process, checks the script, runs it in a
# restricted namespace and asks the program for every agent step over a
# private pipe (the duplicated standard input and output; the script's own
# standard output goes nowhere).
import ast
import builtins
import ctypes
import json
import os
import resource
import sys

PROTO_IN = os.dup(0)
PROTO_OUT = os.dup(1)
NULL = os.open("/dev/null", os.O_RDWR)
os.dup2(NULL, 0)
os.dup2(NULL, 1)
KEEP = {0, 1, 2, PROTO_IN, PROTO_OUT}
for fd in range(3, 1024):
    if fd not in KEEP:
        try:
            os.close(fd)
        except OSError:
            pass


def send(message):
    data = (json.dumps(message) + "\n").encode("utf-8", "replace")
    while data:
        data = data[os.write(PROTO_OUT, data):]


BUFFER = bytearray()


def read_line_blocking():
    while b"\n" not in BUFFER:
        chunk = os.read(PROTO_IN, 65536)
        if not chunk:
            os._exit(3)
        BUFFER.extend(chunk)
    i = BUFFER.index(b"\n")
    line = bytes(BUFFER[:i])
    del BUFFER[: i + 1]
    return json.loads(line.decode("utf-8", "replace"))


INIT = read_line_blocking()


def confine():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    cpu = int(INIT.get("cpu_seconds", 600))
    resource.setrlimit(resource.RLIMIT_CPU, (cpu, cpu))
    memory = int(INIT.get("memory_bytes", 1 << 30))
    resource.setrlimit(resource.RLIMIT_AS, (memory, memory))
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_NO_NEW_PRIVS, PR_SET_SECCOMP, SECCOMP_MODE_FILTER = 38, 22, 2
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no_new_privs")
    program = bytes.fromhex(INIT["filter"])

    class SockFprog(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]

    fprog = SockFprog(len(program) // 8, program)
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")


try:
    confine()
except Exception as exc:  # never run a script unconfined
    send({"op": "fail", "kind": "workflow",
          "message": "could not confine the workflow interpreter: " + str(exc)})
    os._exit(0)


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
    return (name.startswith("_") and name != "_") or name in BLOCKED_ATTRIBUTES


def check_names(tree):
    for node in ast.walk(tree):
        name = None
        if isinstance(node, ast.Name):
            name = node.id
        elif isinstance(node, ast.Attribute):
            name = node.attr
        elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
            name = node.name
        elif isinstance(node, ast.arg):
            name = node.arg
        elif isinstance(node, ast.keyword) and node.arg is not None:
            name = node.arg
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            raise WorkflowError("workflow scripts cannot import (line %d)" % node.lineno)
        elif isinstance(node, (ast.Global, ast.Nonlocal)):
            for n in node.names:
                if blocked(n):
                    name = n
        elif isinstance(node, ast.alias):
            name = node.name
        if name is not None and blocked(name):
            raise WorkflowError(
                "'%s' is not available to workflow scripts (line %d)"
                % (name, getattr(node, "lineno", 0)))


class Report(str):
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


STATE = {"count": 0, "phase": None, "next_id": 0}
PENDING = {}
CEILING = int(INIT.get("ceiling", 0))


class Future:
    """A result to come: a step's reply, or a group of tasks."""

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


READY = []  # tasks that can go on


class Task:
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
            READY.pop(0).step()
            continue
        if not PENDING:
            raise WorkflowError("the workflow waits on nothing")
        message = read_line_blocking()  # every task waits on a reply
        future = PENDING.pop(message.get("id"), None)
        if future is not None:
            future.resolve(message)
    return main.future.result()


class Awaitable:
    """An awaitable the script holds; it never exposes a coroutine."""

    def __init__(self, make):
        self.make = make

    def __await__(self):
        return (yield from self.make().__await__())


class Step(Awaitable):
    def __init__(self, index, prompt, kind, verify, description):
        self.index, self.prompt, self.kind = index, prompt, kind
        self.verify, self.description = verify, description
        super().__init__(self.run)

    async def run(self):
        STATE["next_id"] += 1
        rid = STATE["next_id"]
        future = Future()
        PENDING[rid] = future
        send({"op": "step", "id": rid, "index": self.index, "type": self.kind,
              "verify": self.verify, "prompt": self.prompt,
              "description": self.description or STATE["phase"] or self.kind})
        reply = await future
        if "error" in reply:
            if reply.get("kind") == "RateLimited":
                raise RateLimited(reply["error"])
            if reply.get("kind") == "workflow":
                raise WorkflowError(reply["error"])
            raise RuntimeError(reply["error"])
        return Report(reply.get("report") or "")


def is_awaitable(value):
    return isinstance(value, Awaitable) or hasattr(value, "__await__")


def agent(prompt, type="explore", verify=False, description=""):
    index = STATE["count"]
    STATE["count"] += 1
    if CEILING > 0 and STATE["count"] > CEILING:
        raise WorkflowError(
            "workflow exceeded the %d-agent ceiling (raise or lift it with "
            "KESTROVE_WORKFLOW_MAX_AGENTS, 0 = unlimited)" % CEILING)
    return Step(index, str(prompt), str(type), bool(verify), str(description or ""))


async def wrap(item):
    return await item


async def gather(items):
    tasks = [Task(wrap(item)) for item in items]
    group = Future()
    left = [len(tasks)]

    def watch(task):
        async def watcher():
            try:
                await task.future
            except BaseException as exc:
                group.resolve(error=exc)  # the first failure leaves at once
                return
            left[0] -= 1
            if left[0] == 0:
                group.resolve([t.future.value for t in tasks])
        Task(watcher())

    for task in tasks:
        watch(task)
    return await group


def parallel(*items):
    if len(items) == 1 and not is_awaitable(items[0]) and hasattr(items[0], "__iter__"):
        items = list(items[0])  # a failure part way drops the steps made so far

    async def run_all():
        if not items:
            return []
        return await gather(items)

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
        send({"op": "status", "text": "▸ " + self.name})
        return self

    def __exit__(self, *exc):
        STATE["phase"] = self.previous
        return False


def log(value):
    send({"op": "status", "text": str(value)})


def script_print(*values):
    send({"op": "status", "text": " ".join(str(v) for v in values)})


def safe_getattr(obj, name, *default):
    if not isinstance(name, str) or blocked(name):
        raise AttributeError("attribute %r is not available to workflow scripts" % (name,))
    return getattr(obj, name, *default)


def safe_hasattr(obj, name):
    if not isinstance(name, str) or blocked(name):
        return False
    return hasattr(obj, name)


def safe_type(obj):
    return type(obj)


def builtins_table():
    names = [
        "abs", "all", "any", "bool", "bytes", "dict", "divmod", "enumerate", "filter", "float",
        "format", "frozenset", "isinstance", "issubclass", "len", "list", "map", "max", "min",
        "next", "range", "repr", "reversed", "round", "set", "slice", "sorted", "str", "sum",
        "tuple", "zip", "True", "False", "None", "Exception", "ValueError", "KeyError",
        "IndexError", "TypeError", "RuntimeError", "StopIteration",
    ]
    table = {name: getattr(builtins, name) for name in names}
    table.update(getattr=safe_getattr, hasattr=safe_hasattr, type=safe_type)
    return table


def outcome():
    script = INIT["script"]
    try:
        tree = ast.parse(script, "<workflow>")
        code = compile(tree, "<workflow>", "exec")
    except SyntaxError as exc:
        return {"op": "fail", "kind": "syntax", "message": str(exc)}
    try:
        if INIT.get("check_names", True):
            check_names(tree)
        namespace = {
            "__builtins__": builtins_table(), "agent": agent, "parallel": parallel,
            "pipeline": pipeline, "phase": phase, "log": log, "print": script_print,
            "ctx": Context(INIT["args"], INIT["cwd"]),
        }
        exec(code, namespace)
        workflow = namespace.get("workflow")
        if not callable(workflow):
            raise WorkflowError("your script must define `async def workflow(ctx): ...`")
        result = workflow(namespace["ctx"])
        if is_awaitable(result):
            result = run_until_complete(wrap(result))
        if result is None:
            return {"op": "done", "report": "(workflow returned no report)"}
        return {"op": "done", "report": str(result).strip()}
    except WorkflowError as exc:
        return {"op": "fail", "kind": "workflow", "message": str(exc)}
    except BaseException as exc:
        return {"op": "fail", "kind": "other", "type": type(exc).__name__, "message": str(exc)}


send(outcome())
sys.stdout.flush()
os._exit(0)
