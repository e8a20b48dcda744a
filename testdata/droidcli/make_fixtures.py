#!/usr/bin/env python3
"""Writes the Factory Droid session fixtures under real/ and cut/: sessions in
the shape Droid's JSONL store has today, made up for these tests (no user's
files). Run once by hand; the tests read the files only."""
import json
import os

ROOT = "/home/dev/proj"
SESSION = "b3f1c2d4-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
LEGACY = "0a1b2c3d-4e5f-4061-8273-948a5b6c7d8e"
HERE = os.path.dirname(os.path.abspath(__file__))
FOLDER = ROOT.replace("/", "-")
MODEL = "claude-sonnet-4-5-20250929"

REMINDERS = [
    "<system-reminder>\nThis is a reminder that your todo list is currently empty. "
    "DO NOT mention this to the user explicitly.\n</system-reminder>",
    "<system-reminder>\nUser system info (linux 6.8.0-45-generic)\n"
    f"% pwd\n{ROOT}\n% git status --short\n M src/cli.py\n</system-reminder>",
    "<system-reminder>\nIMPORTANT: the files named in AGENTS.md are the project's "
    "conventions.\n</system-reminder>",
]


def line(record):
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"


def message(mid, parent, ts, role, content, model=None):
    msg = {"role": role, "content": content}
    if model:
        msg = {"role": role, "model": model, "content": content}
    rec = {"type": "message", "id": mid, "timestamp": ts, "message": msg}
    if parent:
        rec["parentId"] = parent
    return rec


def use(tid, name, inp, **extra):
    part = {"type": "tool_use", "id": tid, "name": name, "input": inp}
    part.update(extra)
    return part


def result(tid, content, is_error=False):
    part = {"type": "tool_result", "tool_use_id": tid, "content": content}
    if is_error:
        part["is_error"] = True
    return part


def main_session():
    recs = [{
        "type": "session_start",
        "id": SESSION,
        "title": "Add a --verbose flag to the CLI",
        "sessionTitle": "Verbose flag for the CLI",
        "owner": "dev",
        "version": 2,
        "cwd": ROOT,
    }]
    t = lambda s: f"2025-11-03T10:{s}Z"
    recs.append(message("m01", None, t("00:01.120"), "user",
                        [{"type": "text", "text": r} for r in REMINDERS] +
                        [{"type": "text", "text": "Add a --verbose flag to the CLI and a test for it"}]))
    recs.append(message("m02", "m01", t("00:04.480"), "assistant", [
        {"type": "thinking", "thinking": "Read the CLI entry point, then look for the tests.",
         "signature": "EqQBCkYIBxgCKkDx"},
        {"type": "text", "text": "I'll look at the CLI and its tests first."},
        use("toolu_01Read", "Read", {"file_path": f"{ROOT}/src/cli.py"}),
        use("toolu_02LS", "LS", {"directory_path": f"{ROOT}/tests", "ignorePatterns": ["__pycache__"]}),
        use("toolu_03Grep", "Grep", {"pattern": "argparse", "path": f"{ROOT}/src",
                                     "output_mode": "file_paths"}),
        use("toolu_04Glob", "Glob", {"patterns": ["tests/**/*.py", "pyproject.toml"],
                                     "folder": ROOT}),
    ], MODEL))
    recs.append(message("m03", "m02", t("00:04.910"), "user", [
        result("toolu_01Read", [{"type": "text", "text": "import argparse\n\n"
                                 "def main(argv=None):\n    p = argparse.ArgumentParser()\n"
                                 "    return p.parse_args(argv)\n"}]),
        result("toolu_02LS", "total 2 entries\n- __init__.py\n- test_cli.py"),
        result("toolu_03Grep", "src/cli.py"),
        result("toolu_04Glob", "tests/__init__.py\ntests/test_cli.py\npyproject.toml"),
    ]))
    recs.append(message("m04", "m03", t("00:09.300"), "assistant", [
        {"type": "text", "text": "Adding the flag and a test."},
        use("toolu_05Edit", "Edit", {"file_path": f"{ROOT}/src/cli.py",
                                     "old_str": "    p = argparse.ArgumentParser()\n",
                                     "new_str": "    p = argparse.ArgumentParser()\n"
                                                "    p.add_argument(\"--verbose\", action=\"store_true\")\n"}),
        use("toolu_06Create", "Create", {"file_path": f"{ROOT}/tests/test_verbose.py",
                                         "content": "from src.cli import main\n\n"
                                                    "def test_verbose():\n"
                                                    "    assert main([\"--verbose\"]).verbose\n"}),
        use("toolu_07MultiEdit", "MultiEdit", {"file_path": f"{ROOT}/pyproject.toml", "edits": [
            {"old_str": "version = \"0.3.0\"", "new_str": "version = \"0.4.0\""},
            {"old_str": "# flags", "new_str": "# flags: --verbose"}]}),
    ], MODEL))
    recs.append(message("m05", "m04", t("00:09.870"), "user", [
        result("toolu_05Edit", json.dumps({"diffLines": [
            {"type": "unchanged", "content": "    p = argparse.ArgumentParser()"},
            {"type": "added", "content": "    p.add_argument(\"--verbose\", action=\"store_true\")"}]})),
        result("toolu_06Create", "File created successfully"),
        result("toolu_07MultiEdit", "Applied 2 edits to pyproject.toml"),
    ]))
    recs.append({"type": "todo_state", "id": "td1", "timestamp": t("00:10.020"), "todos": [
        {"description": "Add the --verbose flag", "status": "completed"},
        {"description": "Add a test", "status": "in_progress"},
        {"description": "Run the tests", "status": "pending"}]})
    recs.append(message("m06", "m05", t("00:12.640"), "assistant", [
        use("toolu_08Execute", "Execute",
            {"command": "python -m pytest -q tests > test.log", "timeout": 120},
            riskLevel="low", riskLevelReason="Runs the project's tests and writes test.log"),
    ], MODEL))
    recs.append(message("m07", "m06", t("00:15.010"), "user", [
        result("toolu_08Execute", "Command failed with exit code 1\nE   ModuleNotFoundError: No module named 'src'",
               is_error=True),
    ]))
    recs.append(message("m08", "m07", t("00:17.200"), "assistant", [
        use("toolu_09TodoWrite", "TodoWrite",
            {"todos": "1. [completed] Add the --verbose flag\n2. [completed] Add a test\n"
                      "3. [in_progress] Run the tests"}),
        {"type": "text", "text": "The flag and its test are in place; the test run needs the "
                                 "package importable (`pip install -e .`)."},
    ], MODEL))
    # A second prompt, in Japanese, with a pasted screenshot.
    recs.append(message("m09", "m08", t("03:41.500"), "user", [
        {"type": "image", "source": {"type": "base64", "media_type": "image/png",
                                      "data": "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg=="}},
        {"type": "text", "text": "README に --verbose の使い方を追記して、最新の pytest の書き方も調べて"},
    ]))
    recs.append(message("m10", "m09", t("03:46.030"), "assistant", [
        {"type": "thinking", "thinking": "README の Usage 節に一行足す。"},
        use("toolu_10ApplyPatch", "ApplyPatch", {"input": "*** Begin Patch\n*** Update File: README.md\n"
                                                          "@@ ## Usage\n+Run `proj --verbose` for detailed output.\n"
                                                          "*** End Patch"}),
        use("toolu_11WebSearch", "WebSearch", {"query": "pytest 8 capsys example", "numResults": 5,
                                               "type": "auto"}),
        use("toolu_12FetchUrl", "FetchUrl", {"url": "https://docs.pytest.org/en/stable/how-to/capture-stdout-stderr.html"}),
        use("toolu_13Task", "Task", {"description": "Check the docs build",
                                     "prompt": "Run the docs build and report warnings",
                                     "subagent_type": "worker"}),
    ], MODEL))
    recs.append(message("m11", "m10", t("03:52.400"), "user", [
        result("toolu_10ApplyPatch", "Success. Updated the following files:\nM README.md"),
        result("toolu_11WebSearch", [{"type": "text", "text": "1. How to capture stdout/stderr output"},
                                     {"type": "text", "text": "  "},
                                     {"type": "text", "text": "2. capsys fixture reference"}]),
        result("toolu_12FetchUrl", "Use the capsys fixture to read captured output."),
        result("toolu_13Task", {"text": "The docs build finished without warnings."}),
    ]))
    recs.append(message("m12", "m11", t("03:55.900"), "assistant", [
        {"type": "text", "text": "README に使い方を追記しました。pytest では capsys フィクスチャで出力を確認できます。"},
    ], MODEL))
    return recs


def legacy_session():
    # Older sessions lie directly in sessions/ and have no session_start: only
    # their text tells where they ran.
    t = lambda s: f"2025-06-12T08:{s}Z"
    return [
        message("l01", None, t("00:00.000"), "user", [
            {"type": "text", "text": f"{REMINDERS[1]}"},
            {"type": "text", "text": "Fix the typo in the README heading"}]),
        message("l02", "l01", t("00:03.000"), "assistant", [
            use("toolu_L1Edit", "Edit", {"file_path": f"{ROOT}/README.md", "old_str": "# Porj",
                                         "new_str": "# Proj"})], MODEL),
        message("l03", "l02", t("00:03.400"), "user", [result("toolu_L1Edit", "Edited README.md")]),
        message("l04", "l03", t("00:04.000"), "assistant", [
            {"type": "text", "text": "Fixed the heading."}], MODEL),
    ]


SUBDIR = f"{ROOT}/pkg"
SUBSESSION = "c4d5e6f7-0a1b-4c2d-9e3f-4a5b6c7d8e9f"


def subfolder_session():
    # Started in a project subfolder, in the shapes Droid writes today: the
    # risk inside Execute's input, commands that print nothing, todo states as
    # text under "todos", as a list of {id, status, content, priority} and
    # empty, and a compaction with its summary under "summaryText".
    t = lambda s: f"2025-12-02T15:{s}Z"
    return [
        {"type": "session_start", "id": SUBSESSION, "title": "", "owner": "dev", "version": 2,
         "cwd": SUBDIR},
        message("s01", None, t("00:00.000"), "user", [
            {"type": "text", "text": REMINDERS[0]},
            {"type": "text", "text": "Copy a.txt to b.txt, stamp the build and add new.py"}]),
        {"type": "todo_state", "id": "td1", "timestamp": t("00:01.000"), "messageIndex": 1,
         "todos": {"todos": "1. [in_progress] Inspect repository\n2. [pending] Summarize"}},
        message("s02", "s01", t("00:02.000"), "assistant", [
            use("toolu_S1Execute", "Execute",
                {"command": "cp a.txt b.txt", "riskLevel": "low",
                 "riskLevelReason": "Copies one file inside the project"}),
            use("toolu_S2Execute", "Execute",
                {"command": "date > build.txt", "riskLevel": "medium",
                 "riskLevelReason": "Writes build.txt"}),
            use("toolu_S3Create", "Create", {"file_path": f"{SUBDIR}/new.py", "content": "print(1)\n"}),
        ], MODEL),
        message("s03", "s02", t("00:02.500"), "user", [
            result("toolu_S1Execute", ""),
            result("toolu_S2Execute", []),
            result("toolu_S3Create", "File created successfully"),
        ]),
        {"type": "todo_state", "id": "td2", "timestamp": t("00:03.000"), "messageIndex": 3,
         "todos": [{"id": "1", "status": "completed", "content": "Inspect repository", "priority": "high"},
                   {"id": "2", "status": "in_progress", "content": "Summarize", "priority": "medium"}]},
        {"type": "compaction_state", "id": "cp1", "timestamp": t("00:04.000"),
         "summaryText": "Copied a.txt, stamped build.txt and created new.py.",
         "summaryKind": "auto", "anchorMessage": {"id": "s03"}, "removedCount": 3},
        {"type": "todo_state", "id": "td3", "timestamp": t("00:04.500"), "messageIndex": 4, "todos": []},
        message("s04", "s03", t("00:05.000"), "assistant", [
            {"type": "text", "text": "Done: b.txt, build.txt and new.py are in place."}], MODEL),
    ]


def write(rel, text):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


main = "".join(line(r) for r in main_session())
write(f"real/{FOLDER}/{SESSION}.jsonl", main)
write(f"real/{FOLDER}/{SESSION}.settings.json", json.dumps({
    "assistantActiveTimeMs": 48210,
    "model": MODEL,
    "reasoningEffort": "medium",
    "autonomyMode": "auto-low",
    "providerLock": "anthropic",
    "tokenUsage": {"inputTokens": 18422, "outputTokens": 2311, "cacheCreationTokens": 5120,
                   "cacheReadTokens": 40960, "thinkingTokens": 612},
}, indent=2) + "\n")
write(f"real/{LEGACY}.jsonl", "".join(line(r) for r in legacy_session()))
# The same session caught while Droid appends its last record.
last = main.rstrip("\n").rfind("\n") + 1
write(f"cut/{SESSION}.jsonl", main[: last + (len(main) - last) // 2])
write(f"real/{SUBDIR.replace('/', '-')}/{SUBSESSION}.jsonl",
      "".join(line(r) for r in subfolder_session()))
