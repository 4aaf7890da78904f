#!/usr/bin/env python3
# Makes a small seed of a real minidump: the same streams, with the memory
# list cut to the threads' stacks (each at most 16 KiB from its start), every
# other block the streams point to copied as it is.
#   fuzz/compact-minidump.py IN.dmp OUT.dmp
import struct
import sys

STACK_BYTES = 16384


def main(source, target):
    data = open(source, 'rb').read()
    signature, version, count, directory = struct.unpack_from('<IIII', data, 0)
    out = bytearray(data[:32])
    out += bytes(12 * count)  # the directory, filled in below

    def blob(rva, size):
        """Appends a block of the source; its new RVA."""
        at = len(out)
        out.extend(data[rva:rva + size])
        while len(out) % 4:
            out.append(0)
        return at

    def text(rva):
        if rva == 0:
            return 0
        (length,) = struct.unpack_from('<I', data, rva)
        return blob(rva, 4 + length + 2)

    streams = [struct.unpack_from('<III', data, directory + 12 * i) for i in range(count)]
    stacks = {}
    for kind, size, rva in streams:
        if kind == 3:
            (threads,) = struct.unpack_from('<I', data, rva)
            for i in range(threads):
                entry = rva + 4 + 48 * i
                start, stack_size, stack_rva = struct.unpack_from('<QII', data, entry + 24)
                stacks[start] = (min(stack_size, STACK_BYTES), stack_rva)
    placed = {}
    for index, (kind, size, rva) in enumerate(streams):
        if kind == 5:
            body = bytearray(struct.pack('<I', len(stacks)))
            for start, (stack_size, stack_rva) in sorted(stacks.items()):
                placed[start] = blob(stack_rva, stack_size)
                body += struct.pack('<QII', start, stack_size, placed[start])
            new = len(out)
            out.extend(body)
            size = len(body)
        else:
            new = blob(rva, size)
        struct.pack_into('<III', out, 32 + 12 * index, kind, size, new)
        if kind == 7:  # the service pack's text
            struct.pack_into('<I', out, new + 24, text(struct.unpack_from('<I', data, rva + 24)[0]))
        elif kind == 6:  # the exception's context
            context_size, context_rva = struct.unpack_from('<II', data, rva + 160)
            struct.pack_into('<I', out, new + 164, blob(context_rva, context_size) if context_rva else 0)
        elif kind == 3:
            (threads,) = struct.unpack_from('<I', data, rva)
            for i in range(threads):
                entry = 4 + 48 * i
                start, stack_size, stack_rva, context_size, context_rva = struct.unpack_from('<QIIII', data, rva + entry + 24)
                if start in stacks:
                    stacks_size = stacks[start][0]
                    if start not in placed:
                        placed[start] = blob(stack_rva, stacks_size)
                    struct.pack_into('<II', out, new + entry + 32, stacks_size, placed[start])
                struct.pack_into('<I', out, new + entry + 44, blob(context_rva, context_size) if context_rva else 0)
        elif kind == 4:
            (modules,) = struct.unpack_from('<I', data, rva)
            for i in range(modules):
                entry = 4 + 108 * i
                struct.pack_into('<I', out, new + entry + 20, text(struct.unpack_from('<I', data, rva + entry + 20)[0]))
                for field in (76, 84):  # the CodeView and misc records
                    record_size, record_rva = struct.unpack_from('<II', data, rva + entry + field)
                    if record_rva:
                        struct.pack_into('<I', out, new + entry + field + 4, blob(record_rva, record_size))
    open(target, 'wb').write(out)


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit('usage: compact-minidump.py IN.dmp OUT.dmp')
    main(sys.argv[1], sys.argv[2])
