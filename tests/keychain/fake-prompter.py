#!/usr/bin/python3
# A scripted stand-in for the desktop's system prompter (gcr-prompter) on a test session bus: it
# owns org.gnome.keyring.SystemPrompter before the keyring daemon needs one, writes one line per
# prompt it is asked to show to the log, and answers each password prompt as told:
#   --answer-after SECONDS   the password, after that long
#   --never                  nothing at all (a prompt left open)
# --stops FILE records a line each time the daemon takes a prompt down (answered, dismissed).
# The password travels in the prompter protocol's secret exchange (DH on the 1536-bit IKE group,
# HKDF-SHA256, AES-128-CBC), as the daemon requires.
import argparse, base64, hashlib, hmac, os, secrets, sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = int(
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA237327FFFFFFFFFFFFFFFF", 16)
PRIME_BYTES = 192


def to_bytes(n):
    return n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")


def hkdf(ikm, length):
    prk = hmac.new(b"\0" * 32, ikm, hashlib.sha256).digest()
    out, block, i = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + bytes([i]), hashlib.sha256).digest()
        out += block
        i += 1
    return out[:length]


def parse(exchange):
    fields = {}
    for line in str(exchange).splitlines():
        if "=" in line:
            k, v = line.split("=", 1)
            fields[k.strip()] = v.strip()
    return fields


class Exchange:
    def __init__(self):
        self.priv = secrets.randbelow(P - 3) + 2
        self.pub = pow(2, self.priv, P)
        self.key = None

    def begin(self):
        return "[sx-aes-1]\npublic=%s\n" % base64.b64encode(to_bytes(self.pub)).decode()

    def receive(self, exchange):
        peer = int.from_bytes(base64.b64decode(parse(exchange)["public"]), "big")
        shared = pow(peer, self.priv, P).to_bytes(PRIME_BYTES, "big")
        self.key = hkdf(shared, 16)

    def send(self, secret):
        iv = os.urandom(16)
        padder = padding.PKCS7(128).padder()
        data = padder.update(secret.encode()) + padder.finalize()
        enc = Cipher(algorithms.AES(self.key), modes.CBC(iv)).encryptor()
        ct = enc.update(data) + enc.finalize()
        return "[sx-aes-1]\npublic=%s\nsecret=%s\niv=%s\n" % (
            base64.b64encode(to_bytes(self.pub)).decode(), base64.b64encode(ct).decode(), base64.b64encode(iv).decode())


class Prompter(dbus.service.Object):
    def __init__(self, bus, args):
        super().__init__(bus, "/org/gnome/keyring/Prompter")
        self.bus = bus
        self.args = args
        self.exchanges = {}

    def log(self, text):
        with open(self.args.log, "a") as f:
            f.write(text + "\n")

    def callback(self, sender, path):
        return dbus.Interface(self.bus.get_object(sender, path, introspect=False), "org.gnome.keyring.internal.Prompter.Callback")

    def ready(self, sender, path, reply, exchange):
        self.callback(sender, path).PromptReady(reply, dbus.Dictionary({}, signature="sv"), exchange,
                                                 reply_handler=lambda: None, error_handler=lambda e: None)
        return False

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="o", out_signature="", sender_keyword="sender")
    def BeginPrompting(self, path, sender=None):
        ex = Exchange()
        self.exchanges[(sender, str(path))] = ex
        GLib.idle_add(self.ready, sender, str(path), "", ex.begin())

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="osa{sv}s", out_signature="",
                         sender_keyword="sender")
    def PerformPrompt(self, path, kind, props, exchange, sender=None):
        ex = self.exchanges[(sender, str(path))]
        ex.receive(exchange)
        self.log("prompt %s %s window=%s" % (kind, str(props.get("description", props.get("message", ""))).replace("\n", " "),
                                             str(props.get("caller-window", ""))))
        if self.args.never:
            return
        reply = ex.send(self.args.password) if kind == "password" else ex.begin()
        GLib.timeout_add(int(self.args.answer_after * 1000), self.ready, sender, str(path), "yes", reply)

    @dbus.service.method("org.gnome.keyring.internal.Prompter", in_signature="o", out_signature="", sender_keyword="sender")
    def StopPrompting(self, path, sender=None):
        if self.exchanges.pop((sender, str(path)), None) is not None and self.args.stops:
            with open(self.args.stops, "a") as f:
                f.write("stop\n")
        self.callback(sender, path).PromptDone(reply_handler=lambda: None, error_handler=lambda e: None)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--password", default="")
    ap.add_argument("--answer-after", type=float, default=0)
    ap.add_argument("--never", action="store_true")
    ap.add_argument("--stops", default="", help="file where each prompt taken down is recorded")
    args = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName("org.gnome.keyring.SystemPrompter", bus, do_not_queue=True)
    Prompter(bus, args)
    open(args.log, "a").close()
    print("ready", flush=True)
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
