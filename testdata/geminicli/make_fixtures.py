#!/usr/bin/env python3
"""Writes the Gemini CLI chat-file fixtures: sessions in the shapes Gemini CLI
writes today (JSON Lines appended while it runs) and in the older one-document
form rewritten in place, made up for these tests (no user's files). Run once
by hand; the tests read the files only."""
import copy
import hashlib
import json
import os
import shutil

ROOT = "/home/dev/proj"
HASH = hashlib.sha256(ROOT.encode()).hexdigest()
HERE = os.path.dirname(os.path.abspath(__file__))
MODEL = "gemini-2.5-pro"


def dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


def call(cid, name, args, ts, output=None, display=None, status="success", desc=""):
    c = {"id": cid, "name": name, "args": args, "status": status, "timestamp": ts,
         "displayName": {"read_file": "ReadFile", "replace": "Edit", "write_file": "WriteFile",
                         "run_shell_command": "Shell", "grep_search": "SearchText",
                         "list_directory": "ReadFolder"}.get(name, name),
         "description": desc, "renderOutputAsMarkdown": name != "run_shell_command"}
    if output is not None:
        c["result"] = [{"functionResponse": {"id": cid, "name": name, "response": {"output": output}}}]
    if display is not None:
        c["resultDisplay"] = display
    return c


# ---- the JSON Lines session of today, record by record

SID = "8f3a2b1c-4d5e-4f60-9a7b-1c2d3e4f5a6b"
T = lambda s: f"2025-11-04T09:{s}Z"
CONTEXT = ("<session_context>\nThis is the Gemini CLI. We are setting up the context for our chat.\n"
           f"Today's date is Tuesday, November 4, 2025.\nI'm currently working in the directory: {ROOT}\n"
           "</session_context>")

header = {"sessionId": SID, "projectHash": HASH, "startTime": T("15:02.114"),
          "lastUpdated": T("15:02.114"), "kind": "main", "directories": [ROOT]}
m_ctx = {"id": "a0c1-ctx", "timestamp": T("15:02.120"), "type": "user",
         "content": [{"text": CONTEXT}]}
m_p1 = {"id": "b1d2-p1", "timestamp": T("15:10.400"), "type": "user",
        "content": [{"text": "Add a --dry-run option to deploy.sh"}],
        "displayContent": [{"text": "Add a --dry-run option to deploy.sh"}]}
read_call = call("read_file-1762247712000-1", "read_file", {"file_path": f"{ROOT}/deploy.sh"},
                 T("15:12.000"), output="#!/bin/sh\nrsync -a build/ host:/srv/app\n",
                 display="", desc="deploy.sh")
m_g1_partial = {"id": "c2e3-g1", "timestamp": T("15:12.900"), "type": "gemini", "content": "",
                "thoughts": [{"subject": "Reading the script",
                              "description": "I need to see how deploy.sh calls rsync.",
                              "timestamp": T("15:11.800")}],
                "model": MODEL,
                "toolCalls": [dict(read_call, status="executing", result=None)]}
replace_call = call("replace-1762247716000-2", "replace",
                    {"file_path": f"{ROOT}/deploy.sh", "old_string": "rsync -a build/ host:/srv/app",
                     "new_string": "[ \"$1\" = --dry-run ] && n=-n\nrsync -a $n build/ host:/srv/app",
                     "instruction": "Add a --dry-run flag"},
                    T("15:16.300"), output="Successfully modified file: deploy.sh (1 replacements).",
                    display={"fileDiff": "Index: deploy.sh\n===\n-rsync -a build/ host:/srv/app\n"
                                         "+[ \"$1\" = --dry-run ] && n=-n\n+rsync -a $n build/ host:/srv/app\n",
                             "fileName": "deploy.sh", "originalContent": "", "newContent": ""})
m_g1 = {"id": "c2e3-g1", "timestamp": T("15:12.900"), "type": "gemini",
        "content": "deploy.sh now takes --dry-run and passes -n to rsync.",
        "thoughts": m_g1_partial["thoughts"], "model": MODEL,
        "tokens": {"input": 8123, "output": 214, "cached": 4096, "thoughts": 96, "tool": 0, "total": 8433},
        "toolCalls": [read_call, replace_call]}
m_info = {"id": "d3f4-info", "timestamp": T("15:20.000"), "type": "info",
          "content": "Switched to fallback model gemini-2.5-flash"}
m_oops = {"id": "e4a5-oops", "timestamp": T("15:30.000"), "type": "user",
          "content": [{"text": "also delete the build folder"}]}
m_p2 = {"id": "f5b6-p2", "timestamp": T("16:05.250"), "type": "user",
        "content": "デプロイ手順を docs/deploy.md に書いて、スクリプトを確認して"}
m_g2 = {"id": "a6c7-g2", "timestamp": T("16:09.700"), "type": "gemini",
        "content": "docs/deploy.md に手順を書き、sh -n で構文を確認しました。",
        "model": MODEL,
        "tokens": {"input": 9344, "output": 301, "cached": 8192, "thoughts": 0, "tool": 12, "total": 9657},
        "toolCalls": [
            call("grep_search-1762247767000-3", "grep_search", {"pattern": "dry-run", "include": "*.sh"},
                 T("16:07.000"), output="Found 1 match\ndeploy.sh:2: [ \"$1\" = --dry-run ]"),
            call("write_file-1762247768000-4", "write_file",
                 {"file_path": f"{ROOT}/docs/deploy.md", "content": "# デプロイ\n\n`./deploy.sh --dry-run` で確認します。\n"},
                 T("16:08.000"), output="Successfully created and wrote to new file: docs/deploy.md."),
            call("run_shell_command-1762247769000-5", "run_shell_command",
                 {"command": "sh -n deploy.sh && echo ok > check.log", "description": "Check the syntax",
                  "dir_path": ROOT},
                 T("16:09.000"), output="Command: sh -n deploy.sh && echo ok > check.log\nStdout: (empty)\nExit Code: 0"),
        ]}

lines = [header, m_ctx, m_p1, m_g1_partial, m_g1, m_info, m_oops, {"$rewindTo": "e4a5-oops"},
         {"$set": {"lastUpdated": T("15:31.000")}}, m_p2, m_g2,
         {"$set": {"lastUpdated": T("16:09.900"), "summary": "Dry-run flag and deploy docs"}}]
jsonl_name = "session-2025-11-04T09-15-8f3a2b1c.jsonl"
jsonl_text = "".join(dump(l) + "\n" for l in lines)

# The same session as one document, after the updates are applied.
doc = dict(header)
del doc["kind"], doc["directories"]
doc["lastUpdated"] = T("16:09.900")
doc["messages"] = [m_ctx, m_p1, m_g1, m_info, m_p2, m_g2]

# ---- a one-document session split over two files (the second starts later
# and repeats the last message of the first)

SPLIT = "1a2b3c4d-5e6f-4a70-8b9c-0d1e2f3a4b5c"
S = lambda s: f"2025-11-01T08:{s}Z"
s_p1 = {"id": "s1", "timestamp": S("00:01.000"), "type": "user", "content": "List the scripts"}
s_g1 = {"id": "s2", "timestamp": S("00:04.000"), "type": "gemini", "content": "Here they are.",
        "model": MODEL, "toolCalls": [call("list_directory-1", "list_directory",
                                           {"dir_path": f"{ROOT}/scripts"}, S("00:03.000"),
                                           output="[FILE] build.sh\n[FILE] test.sh")]}
s_p2 = {"id": "s3", "timestamp": S("40:00.000"), "type": "user", "content": "Make test.sh verbose"}
s_g2 = {"id": "s4", "timestamp": S("40:09.000"), "type": "gemini", "content": "Done.", "model": MODEL,
        "toolCalls": [call("replace-2", "replace", {"file_path": f"{ROOT}/scripts/test.sh",
                                                    "old_string": "set -e", "new_string": "set -ex"},
                           S("40:08.000"), output="Successfully modified file")]}
split_a = {"sessionId": SPLIT, "projectHash": HASH, "startTime": S("00:00.500"),
           "lastUpdated": S("00:04.500"), "messages": [s_p1, s_g1]}
split_b = {"sessionId": SPLIT, "projectHash": HASH, "startTime": S("39:59.000"),
           "lastUpdated": S("40:09.500"), "messages": [s_g1, s_p2, s_g2]}

# ---- a legacy document and the .jsonl a newer version wrote when resuming it

RES = "5e6f7a8b-9c0d-4e1f-8a2b-3c4d5e6f7a8b"
R = lambda s: f"2025-10-20T14:{s}Z"
r_p1 = {"id": "r1", "timestamp": R("02:10.000"), "type": "user", "content": "Explain main.go"}
r_g1 = {"id": "r2", "timestamp": R("02:15.000"), "type": "gemini", "content": "It starts the server.",
        "model": "gemini-2.5-flash"}
r_p2 = {"id": "r3", "timestamp": R("55:00.000"), "type": "user", "content": "Add a health endpoint"}
r_g2 = {"id": "r4", "timestamp": R("55:20.000"), "type": "gemini", "content": "Added /healthz.",
        "model": MODEL, "toolCalls": [call("replace-3", "replace",
                                           {"file_path": f"{ROOT}/main.go", "old_string": "mux := http.NewServeMux()",
                                            "new_string": "mux := http.NewServeMux()\nmux.HandleFunc(\"/healthz\", ok)"},
                                           R("55:18.000"), output="Successfully modified file")]}
legacy = {"sessionId": RES, "projectHash": HASH, "startTime": R("02:09.000"),
          "lastUpdated": R("02:15.500"), "messages": [r_p1, r_g1]}
resumed = [{"sessionId": RES, "projectHash": HASH, "startTime": R("54:58.000"),
            "lastUpdated": R("54:58.000"), "kind": "main"}, r_p1, r_g1, r_p2, r_g2,
           {"$set": {"lastUpdated": R("55:21.000")}}]


# ---- Gemini CLI 0.44 and later: each turn of tool results is recorded as a
# "user" message of functionResponse parts, after the model's message is
# written again with its finished tool calls.

RSP = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f"
P = lambda s: f"2025-12-01T10:{s}Z"


def turn(mid, ts, text, c, tokens):
    partial = {"id": mid, "timestamp": ts, "type": "gemini", "content": text, "model": MODEL,
               "thoughts": [{"subject": "Next step", "description": c["name"], "timestamp": ts}]}
    done = dict(partial, tokens=tokens, toolCalls=[c])
    response = {"id": mid + "-r", "timestamp": c["timestamp"], "type": "user",
                "content": c["result"]}
    return [partial, done, response]


rsp_calls = [
    call("write_file-1764583202000-1", "write_file",
         {"file_path": f"{ROOT}/notes/a.txt", "content": "alpha\n"}, P("00:02.000"),
         output="Successfully created and wrote to new file: notes/a.txt."),
    call("replace-1764583204000-2", "replace",
         {"file_path": f"{ROOT}/README.md", "old_string": "# proj", "new_string": "# proj\n\nSee notes/."},
         P("00:04.000"), output="Successfully modified file: README.md (1 replacements)."),
    call("run_shell_command-1764583206000-3", "run_shell_command",
         {"command": "cp notes/a.txt notes/b.txt", "description": "Copy the note"},
         P("00:06.000"), output="Command: cp notes/a.txt notes/b.txt\nStdout: (empty)\nExit Code: 0"),
]
rsp_lines = [{"sessionId": RSP, "projectHash": HASH, "startTime": P("00:00.000"),
              "lastUpdated": P("00:00.000"), "kind": "main", "directories": [ROOT]},
             {"id": "p1", "timestamp": P("00:01.000"), "type": "user",
              "content": [{"text": "Write notes/a.txt, point the README at it and copy it to b.txt"}]}]
for i, c in enumerate(rsp_calls):
    rsp_lines += turn(f"g{i + 1}", P(f"00:0{2 * i + 1}.500"), "Writing the note." if i == 0 else "",
                      c, {"input": 100 * (i + 1), "output": 10, "cached": 0, "thoughts": 5, "tool": 0,
                          "total": 100 * (i + 1) + 15})
rsp_lines += [{"id": "g4", "timestamp": P("00:07.000"), "type": "gemini", "content": "Done.",
               "model": MODEL, "tokens": {"input": 400, "output": 2, "cached": 0, "thoughts": 0,
                                          "tool": 0, "total": 402}},
              {"$set": {"lastUpdated": P("00:07.100")}}]

def write(rel, text):
    path = os.path.join(HERE, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


for sub in ("real", "cut", "layout"):
    shutil.rmtree(os.path.join(HERE, sub), ignore_errors=True)
write(f"real/jsonl/{jsonl_name}", jsonl_text)
write("real/responses/session-2025-12-01T10-00-3c4d5e6f.jsonl", "".join(dump(l) + "\n" for l in rsp_lines))
write(f"real/twin/session-2025-11-04T09-15-8f3a2b1c.json", json.dumps(doc, ensure_ascii=False, indent=2))
write("real/split/session-2025-11-01T08-00-1a2b3c4d.json", json.dumps(split_a, ensure_ascii=False, indent=2))
write("real/split/session-2025-11-01T08-39-1a2b3c4d.json", json.dumps(split_b, ensure_ascii=False, indent=2))
write("real/resumed/session-2025-10-20T14-02-5e6f7a8b.json", json.dumps(legacy, ensure_ascii=False, indent=2))
write("real/resumed/session-2025-10-20T14-02-5e6f7a8b.jsonl", "".join(dump(l) + "\n" for l in resumed))
# Caught while being written: the document mid-rewrite, the last line half appended.
doc_text = json.dumps(doc, ensure_ascii=False, indent=2)
write("cut/session-2025-11-04T09-15-8f3a2b1c.json", doc_text[: len(doc_text) * 2 // 3])
last = jsonl_text.rstrip("\n").rfind("\n") + 1
write(f"cut/{jsonl_name}", jsonl_text[: last + (len(jsonl_text) - last) // 2])

# ---- today's folder layout: a name-based project folder (with .project_root
# and the sessions copied over from the old hash folder, which stays behind),
# another project's folder, a sub-agent chat and a temporary file.
write("layout/projects.json", json.dumps({"projects": {ROOT: "proj", "/home/dev/other": "other"}},
                                         indent=2) + "\n")
write("layout/tmp/proj/.project_root", ROOT + "\n")
write(f"layout/tmp/proj/chats/{jsonl_name}", jsonl_text)
write(f"layout/tmp/proj/chats/{jsonl_name}.tmp-1762247770123", jsonl_text[:200])
SUB = "9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a"
sub = [{"sessionId": SUB, "projectHash": HASH, "startTime": T("15:13.000"), "lastUpdated": T("15:14.000"),
        "kind": "subagent"},
       {"id": "sa1", "timestamp": T("15:13.100"), "type": "user", "content": "Find every caller of deploy.sh"},
       {"id": "sa2", "timestamp": T("15:13.900"), "type": "gemini", "content": "Only the Makefile calls it.",
        "model": "gemini-2.5-flash",
        "toolCalls": [call("grep_search-9", "grep_search", {"pattern": "deploy.sh"}, T("15:13.500"),
                           output="Makefile:4: ./deploy.sh")]}]
write(f"layout/tmp/proj/chats/{SID}/{SUB}.jsonl", "".join(dump(l) + "\n" for l in sub))
write("layout/tmp/proj/logs.json", json.dumps([
    {"sessionId": SID, "messageId": 1, "type": "user", "message": "Add a --dry-run option to deploy.sh",
     "timestamp": T("15:10.390")},
    {"sessionId": SID, "messageId": 0, "type": "user", "message": "/model", "timestamp": T("15:05.000")},
], indent=2))
write(f"layout/tmp/{HASH}/chats/session-2025-10-20T14-02-5e6f7a8b.json", json.dumps(legacy, indent=2))
write("layout/tmp/other/.project_root", "/home/dev/other\n")
write("layout/tmp/other/chats/session-2025-11-02T11-00-77aa88bb.jsonl", dump(
    {"sessionId": "77aa88bb-0000-4000-8000-000000000000", "projectHash": "x", "startTime": "2025-11-02T11:00:00Z",
     "lastUpdated": "2025-11-02T11:00:00Z"}) + "\n" + dump(
    {"id": "o1", "timestamp": "2025-11-02T11:00:01Z", "type": "user", "content": "Other project"}) + "\n")
