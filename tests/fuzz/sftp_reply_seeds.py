#!/usr/bin/env python3
"""Writes the seeds of sftp_reply_fuzz: for each group of requests the target
makes, a server conversation that answers them all, with the request ids the
client uses (counted from 1 in the order it sends).

    tests/fuzz/sftp_reply_seeds.py tests/fuzz/corpus/sftp_reply
"""
import struct, os, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
u32 = lambda v: struct.pack('>I', v)
u64 = lambda v: struct.pack('>Q', v)
s = lambda b: u32(len(b)) + b
def pkt(t, body): return u32(len(body) + 1) + bytes([t]) + body
def status(i, code, text=b''): return pkt(101, u32(i) + u32(code) + s(text) + s(b'en'))
def attrs(size=None, perm=None, uidgid=False, times=False, ext=()):
    flags = (1 if size is not None else 0) | (2 if uidgid else 0) | (4 if perm is not None else 0) | (8 if times else 0) | (0x80000000 if ext else 0)
    b = u32(flags)
    if size is not None: b += u64(size)
    if uidgid: b += u32(1000) + u32(1000)
    if perm is not None: b += u32(perm)
    if times: b += u32(1700000000) + u32(1700000001)
    if ext:
        b += u32(len(ext))
        for k, v in ext: b += s(k) + s(v)
    return b
version = pkt(2, u32(3) + s(b'posix-rename@openssh.com') + s(b'1') + s(b'statvfs@openssh.com') + s(b'2'))

class Conv:
    def __init__(self): self.id = 0; self.data = b''
    def next(self): self.id += 1; return self.id

def realpath(c):
    i = c.next(); c.data += pkt(104, u32(i) + u32(1) + s(b'/home/u') + s(b'') + attrs())
def resolve(c):
    ids = [c.next() for _ in range(4)]
    # answers out of order, one path missing
    c.data += pkt(105, u32(ids[1]) + attrs(size=4096, perm=0o40755, uidgid=True, times=True))
    c.data += pkt(104, u32(ids[0]) + u32(1) + s(b'/srv/a') + s(b'') + attrs())
    c.data += status(ids[3], 2, b'No such file')
    c.data += status(ids[2], 2, b'No such file')
def stat(c):
    c.data += pkt(105, u32(c.next()) + attrs(size=12, perm=0o100644, ext=((b'x@y', b'z'),)))
    c.data += pkt(105, u32(c.next()) + attrs(perm=0o120777))
def status_ops(c):
    c.data += status(c.next(), 0)
    c.data += status(c.next(), 3, b'Permission denied')
    c.data += status(c.next(), 4, b'Failure')
    c.data += status(c.next(), 0)
def listing(c):
    o = c.next(); c.data += pkt(102, u32(o) + s(b'H1'))
    r = c.next()
    names = [(b'.', 0o40755), (b'..', 0o40755), (b'index.html', 0o100644), (b'img', 0o40755), (b'link', 0o120777)]
    body = u32(r) + u32(len(names))
    for n, p in names: body += s(n) + s(b'-rw-r--r-- 1 u u 0 Jan 1 00:00 ' + n) + attrs(size=5, perm=p, uidgid=True, times=True)
    c.data += pkt(104, body)
    c.data += status(c.next(), 1, b'End of file')
    c.data += status(c.next(), 0)
def write(c):
    c.data += pkt(102, u32(c.next()) + s(b'W'))
    w1, w2 = c.next(), c.next()
    c.data += status(w2, 0) + status(w1, 0)
    c.data += status(c.next(), 0)
def read(c):
    # one at a time: the file is small
    c.data += pkt(102, u32(c.next()) + s(b'R'))
    fstat = c.next(); first = c.next()
    c.data += pkt(105, u32(fstat) + attrs(size=10))
    c.data += pkt(103, u32(first) + s(b'0123456789'))
    refill = c.next(); c.data += status(refill, 1)
    c.data += status(c.next(), 0)
    # read ahead (read_ahead_from 0): four in flight
    c.data += pkt(102, u32(c.next()) + s(b'R'))
    fstat = c.next(); first = c.next()
    c.data += pkt(105, u32(fstat) + attrs(size=10))
    a, b, d = c.next(), c.next(), c.next()
    c.data += pkt(103, u32(first) + s(b'0123456789'))
    refill = c.next()
    c.data += status(a, 1) + status(b, 1) + status(d, 1) + status(refill, 1)
    c.data += status(c.next(), 0)

ops = [(0x01, 'realpath', realpath), (0x02, 'resolve', resolve), (0x04, 'stat', stat), (0x08, 'status', status_ops),
       (0x10, 'listing', listing), (0x20, 'write', write), (0x40, 'read', read)]
def seed(name, mask, chunk):
    c = Conv(); c.data = version
    for bit, _, f in ops:
        if mask & bit: f(c)
    open(os.path.join(out, name), 'wb').write(bytes([chunk, mask]) + c.data)
for k, (bit, name, f) in enumerate(ops):
    seed(name, bit, 7 * k + 1)
seed('all-but-read', 0x3f, 0)
seed('all', 0x7f, 5)
seed('version-only', 0, 63)
