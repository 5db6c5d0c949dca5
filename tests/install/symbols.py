#!/usr/bin/env python3
"""Fails on any external symbol of the given static libraries that could
collide with a caller's: every defined global must be `ovik_`-prefixed, in the
`ovik` namespace (or a member of an `ovik_` record), or belong to the C++
runtime (std::, __gnu_cxx::, the personality reference, sanitizer hooks).

usage: symbols.py NM LIBRARY...
       symbols.py --self-test NM FIXTURE_LIBRARY
The self-test expects exactly the fixture's symbols whose names hold
"planted" to be reported.
"""
import re
import subprocess
import sys

# Unmangled names the compiler's runtime owns.
RUNTIME_PLAIN = re.compile(r'^(DW\.ref\.__gxx_personality_v0|__(asan|ubsan|tsan|sancov)_\w*)$')
ODR_INDICATOR = '__odr_asan.'
# Mangled prefixes of std:: (St, and the abbreviations Sa Sb Ss Si So Sd).
STD_ABBREV = ('St', 'Sa', 'Sb', 'Ss', 'Si', 'So', 'Sd')


def source_name(s, i):
    """The <length><identifier> at s[i:], as (identifier, end) or None."""
    m = re.match(r'\d+', s[i:])
    if not m:
        return None
    n = int(m.group(0))
    start = i + len(m.group(0))
    return s[start:start + n], start + n


def encoding_ours(s):
    """Whether the mangled encoding s (after _Z) names something of ours or
    of the runtime."""
    # Special names wrap another name or type: vtable, VTT, typeinfo and its
    # name, guard variables, reference temporaries.
    while s[:2] in ('TV', 'TT', 'TI', 'TS', 'GV', 'GR'):
        s = s[2:]
    if s.startswith('Z'):  # an entity local to a function: judge the function
        return encoding_ours(s[1:])
    if s.startswith('N'):
        i = 1
        while i < len(s) and s[i] in 'rVKRO':
            i += 1
        s = s[i:]
        if s.startswith(STD_ABBREV):
            return True
        name = source_name(s, 0)
        return name is not None and (name[0] in ('ovik', '__gnu_cxx') or name[0].startswith('ovik_'))
    if s.startswith(STD_ABBREV):
        return True
    name = source_name(s, 0)
    return name is not None and name[0].startswith('ovik_')


def ours(sym):
    # AddressSanitizer's indicator of a global stands beside it and is
    # judged by that global's name.
    if sym.startswith(ODR_INDICATOR):
        return ours(sym[len(ODR_INDICATOR):])
    if sym.startswith('_Z'):
        return encoding_ours(sym[2:])
    return sym.startswith('ovik_') or RUNTIME_PLAIN.match(sym) is not None


def defined_globals(nm, lib):
    """(object, mangled, demangled) of every defined external symbol."""
    def listing(extra):
        out = subprocess.run([nm, '-A', '-P', '-g', '--defined-only'] + extra + [lib], check=True,
                             capture_output=True, text=True).stdout
        return [line for line in out.splitlines() if line.strip()]

    plain, demangled = listing([]), listing(['-C'])
    if len(plain) != len(demangled):
        sys.exit('%s: nm gave %d names and %d demangled ones' % (lib, len(plain), len(demangled)))
    rows = []
    for p, d in zip(plain, demangled):
        # "lib[object]: name type value size"; the object ends at the first "]: ".
        obj, rest = p.split(']: ', 1)
        drest = d.split(']: ', 1)[1]
        mangled = rest.split(' ')[0]
        # The demangled name may hold spaces: drop the trailing "type [value size]".
        pretty = re.sub(r' [A-Za-z](?: [0-9a-f]+)*$', '', drest)
        rows.append((obj.rsplit('[', 1)[-1], mangled, pretty))
    return rows


def self_test(nm, lib):
    rows = defined_globals(nm, lib)
    wrong = ['%s: %s' % ('missed' if 'planted' in pretty else 'rejected', pretty)
             for _, mangled, pretty in rows if ours(mangled) == ('planted' in pretty)]
    planted = sum('planted' in pretty for _, _, pretty in rows)
    for line in wrong:
        print(line)
    if wrong or planted == 0 or planted == len(rows):
        print('self-test failed over %d symbols of %s' % (len(rows), lib))
        return 1
    print('self-test: %d planted symbols reported, %d others accepted' % (planted, len(rows) - planted))
    return 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--self-test':
        return self_test(sys.argv[2], sys.argv[3])
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    nm, libs = sys.argv[1], sys.argv[2:]
    bad = []
    for lib in libs:
        for obj, mangled, pretty in defined_globals(nm, lib):
            if not ours(mangled):
                bad.append('%s(%s): %s' % (lib.rsplit('/', 1)[-1], obj, pretty))
    for line in sorted(set(bad)):
        print(line)
    if bad:
        print('%d external symbols neither ovik_-prefixed, in ovik:: nor the runtime\'s' % len(set(bad)))
        return 1
    print('%d libraries: every external symbol is the library\'s own or the runtime\'s' % len(libs))
    return 0


if __name__ == '__main__':
    sys.exit(main())
