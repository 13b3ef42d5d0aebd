#!/usr/bin/env python3
"""Writes a long saved session for the resume benchmark: MESSAGES messages
(100,000 by default, about 22 MB) of a coding conversation in the session
store of HOME: user prompts, answers in Markdown (headings, lists, code
blocks, tables, links), tool calls and their results, from a fixed seed.

    bench/make_long_session.py HOME CWD [MESSAGES] [TOOL_BYTES]

With TOOL_BYTES, each tool result is about that many bytes (a large file
read, a long build log). The first prompt begins "please begin here", to
be looked for at the top of the transcript. Prints the session id.
"""
import json
import os
import random
import sys

WORDS = ("the agent reads src/main.cpp and runs tests with a fix for output build passed in "
         "checking results parser buffer index value request response stream token").split()


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def answer(rng):
    kind = rng.randrange(5)
    if kind == 0:
        return f"## {words(rng, 3).title()}\n\n{words(rng, 30)}.\n\n- {words(rng, 5)}\n- `{rng.choice(WORDS)}()` {words(rng, 4)}\n"
    if kind == 1:
        return f"{words(rng, 20)}:\n\n```cpp\nint {rng.choice(WORDS)}(int x) {{\n  return x * {rng.randrange(9)};\n}}\n```\n"
    if kind == 2:
        return f"| file | result |\n|---|---|\n| `src/{rng.choice(WORDS)}.cpp` | **{rng.choice(WORDS)}** |\n\n{words(rng, 10)}."
    if kind == 3:
        return f"{words(rng, 32)}, see [the docs](https://example.com/{rng.choice(WORDS)}) and *{words(rng, 2)}*."
    return f"{words(rng, 40)}."


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: make_long_session.py HOME CWD [MESSAGES]")
    home, cwd = sys.argv[1], sys.argv[2]
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    tool_bytes = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    rng = random.Random(100)
    sid = "20261201-120000-b3c4d5"
    messages = []
    call = 0
    while len(messages) < count:
        messages.append({"role": "user", "content": f"please {words(rng, rng.randrange(4, 14))}"})
        if rng.randrange(3) == 0 and len(messages) + 3 <= count:
            call += 1
            cid = f"call_{call:06d}"
            path = f"src/{rng.choice(WORDS)}.cpp"
            messages.append({"role": "assistant", "content": "",
                             "tool_calls": [{"id": cid, "type": "function",
                                             "function": {"name": "read_file",
                                                          "arguments": json.dumps({"path": path})}}]})
            lines = rng.randrange(3, 12)
            if tool_bytes:
                lines = max(1, tool_bytes // 40)
            body = "\n".join(f"{i + 1}: {words(rng, 6)}" for i in range(lines))
            messages.append({"role": "tool", "tool_call_id": cid, "content": body})
        messages.append({"role": "assistant", "content": answer(rng)})
    messages = messages[:count]
    messages[0]["content"] = "please begin here " + messages[0]["content"][len("please "):]
    record = {"id": sid, "created": 1764590400.0, "updated": 1764590400.0, "model": "kimi-k3",
              "provider": "fireworks", "cwd": cwd, "branch": "", "parent": None, "root": sid,
              "messages": messages}
    folder = os.path.join(home, ".kestrove", "sessions")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, sid + ".json"), "w") as f:
        json.dump(record, f, separators=(",", ":"), ensure_ascii=False)
    print(sid)


if __name__ == "__main__":
    main()
