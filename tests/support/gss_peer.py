#!/usr/bin/python3
"""An independent Kerberos peer for the token tests, on Debian's python3-gssapi (run it with
/usr/bin/python3). It reads commands line by line on standard input and answers each with
one line on standard output; tokens travel as hexadecimal ("-" for none).

    accept <token>              acceptor (keytab from KRB5_KTNAME): one step on a new context
                                -> "ok <reply> <complete 0|1> <initiator name or ->"
    init <service@host> <flags> initiator (credentials cache from KRB5CCNAME), a new context;
                                flags: "mutual", "dce" joined by "," or "-" for none
                                -> "ok <token> <complete 0|1>"
    step <token>                the initiator's next step with the acceptor's reply
                                -> "ok <token> <complete 0|1>"

A failure answers "err <text>". The peer ends at the end of its input."""

import sys

import gssapi

FLAGS = {"mutual": gssapi.RequirementFlag.mutual_authentication, "dce": gssapi.RequirementFlag.dce_style}


def hexout(token):
    return token.hex() if token else "-"


def hexin(text):
    return b"" if text == "-" else bytes.fromhex(text)


def main():
    initiator = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        try:
            if words[0] == "accept":
                ctx = gssapi.SecurityContext(creds=gssapi.Credentials(usage="accept"), usage="accept")
                reply = ctx.step(hexin(words[1]))
                name = str(ctx.initiator_name) if ctx.complete else "-"
                out = f"ok {hexout(reply)} {int(ctx.complete)} {name}"
            elif words[0] == "init":
                flags = [FLAGS[f] for f in words[2].split(",") if f != "-"]
                flags.append(gssapi.RequirementFlag.integrity)
                target = gssapi.Name(words[1], gssapi.NameType.hostbased_service)
                initiator = gssapi.SecurityContext(name=target, usage="initiate", flags=flags,
                                                   mech=gssapi.MechType.kerberos)
                token = initiator.step()
                out = f"ok {hexout(token)} {int(initiator.complete)}"
            elif words[0] == "step":
                token = initiator.step(hexin(words[1]))
                out = f"ok {hexout(token)} {int(initiator.complete)}"
            else:
                out = f"err unknown command {words[0]}"
        except Exception as e:  # the test reads the text
            out = "err " + " ".join(str(e).split())
        print(out, flush=True)


if __name__ == "__main__":
    main()
