"""Command line: python3 -m simrouter --control unix:PATH [options].

Writes exactly one line to standard output when every listener and the control
socket are up (the ready line); logs go to standard error or --log.
Exit status: 0 normal, 2 bad command line or configuration, 3 an internal error
was recorded during the run."""

import argparse
import asyncio
import json
import logging
import os
import signal
import sys

from . import config as C
from .control.server import ControlServer
from .net.listeners import ListenError
from .process import Process

log = logging.getLogger("simrouter")


class UsageError(Exception):
    pass


def parse_args(argv):
    ap = argparse.ArgumentParser(prog="simrouter", description="simulated message router for tests")
    ap.add_argument("--control", required=True, help="unix:PATH or tcp:127.0.0.1:PORT")
    ap.add_argument("--config", help="initial configuration (JSON file)")
    ap.add_argument("--listen", action="append", default=[], help="ROUTER:KIND:ADDR, e.g. r1:tcp:127.0.0.1:0")
    ap.add_argument("--ready-file")
    ap.add_argument("--log")
    ap.add_argument("--log-level", default="info", choices=["debug", "info", "warning", "error"])
    ap.add_argument("--record-file")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    return ap.parse_args(argv)


def load_config(path):
    """{"routers": {"r1": {"config": {...}, "listeners": [{"kind", "addr", "opts"}]}}}"""
    try:
        with open(path, encoding="utf-8") as f:
            cfg = json.load(f)
    except (OSError, ValueError) as e:
        raise UsageError(f"cannot read configuration {path}: {e}") from None
    if not isinstance(cfg, dict) or set(cfg) - {"routers"}:
        raise UsageError("the configuration file holds an object with 'routers'")
    routers = cfg.get("routers", {})
    if not isinstance(routers, dict):
        raise UsageError("'routers' is an object of router names")
    for name, r in routers.items():
        if not isinstance(r, dict) or set(r) - {"config", "listeners"}:
            raise UsageError(f"router '{name}' takes 'config' and 'listeners'")
    return routers


async def run(opts):
    proc = Process(seed=opts.seed, record_file=opts.record_file)
    loop = asyncio.get_running_loop()
    proc.done = loop.create_future()
    try:
        routers = load_config(opts.config) if opts.config else {}
        for name, r in routers.items():
            proc.add_router(name, r.get("config") or {})
        wanted = []
        for name, r in routers.items():
            for lst in r.get("listeners", []):
                wanted.append((name, lst.get("kind", "tcp"), lst.get("addr", "127.0.0.1:0"), lst.get("opts")))
        for desc in opts.listen:
            parts = desc.split(":", 2)
            if len(parts) != 3:
                raise UsageError(f"--listen {desc!r}: ROUTER:KIND:ADDR expected")
            wanted.append(tuple(parts) + (None,))
        for name, _k, _a, _o in wanted:
            if name not in proc.routers:
                proc.add_router(name)
        if not proc.routers:
            proc.add_router("r1")
        for name, kind, addr, lopts in wanted:
            lst = await proc.add_listener(proc.routers[name], kind, addr, lopts)
            proc.startup_listeners.add(lst.id)
        control = ControlServer(proc)
        proc.control_addr = await control.start(opts.control)
    except (UsageError, C.ConfigError, ListenError, ValueError, OSError) as e:
        print(f"simrouter: {e}", file=sys.stderr)
        return 2

    def stop():
        if not proc.done.done():
            loop.create_task(proc.shutdown("fin", 500))

    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop)
    if opts.exit_on_stdin_eof:
        def on_stdin():
            try:
                data = os.read(0, 4096)
            except OSError:
                data = b""
            if not data:
                loop.remove_reader(0)
                stop()
        loop.add_reader(0, on_stdin)

    def on_loop_error(_loop, context):
        if isinstance(context.get("exception"), asyncio.CancelledError):
            return      # tasks cancelled as the loop ends (a control client still connected)
        exc = context.get("exception") or RuntimeError(context.get("message", "event loop error"))
        proc.internal_error("event loop", exc)
    loop.set_exception_handler(on_loop_error)

    ready = json.dumps(proc.ready_info(), separators=(",", ":"))
    if opts.ready_file:
        tmp = opts.ready_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(ready + "\n")
        os.replace(tmp, opts.ready_file)
    sys.stdout.write(ready + "\n")
    sys.stdout.flush()
    log.info("ready: %s", ready)
    code = await proc.done
    control.close()
    return code


def main(argv=None):
    try:
        opts = parse_args(sys.argv[1:] if argv is None else argv)
    except SystemExit as e:
        return 2 if e.code else 0
    level = getattr(logging, opts.log_level.upper())
    handler = logging.FileHandler(opts.log) if opts.log else logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(asctime)s %(name)s %(levelname)s %(message)s"))
    logging.basicConfig(level=level, handlers=[handler])
    return asyncio.run(run(opts))


if __name__ == "__main__":
    sys.exit(main())
