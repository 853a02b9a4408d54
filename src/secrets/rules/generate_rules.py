#!/usr/bin/env python3
"""Turns the secret rule data into C++ tables, checking every count the
scanner relies on.

Inputs: table.yaml (one entry per rule), anchors.yaml (the anchor table in
table order) and content/*.yaml (patterns and samples). Outputs, into the
build directory: the rule table source and the sample table for the tests.

Patterns are written in the scanner's own pattern syntax (groups, inline and
scoped settings, counted quantifiers, \\b \\s \\w \\d with Unicode meanings).
They are parsed here once and written out twice: for PCRE2 (UTF + UCP) with
the character meanings spelled out, and, for the linear-time rules, for RE2.
The early form of a pattern is derived here too, so that the data never
carries it and cannot drift from the rule it belongs to.
"""

import argparse
import glob
import os
import re
import sys

import yaml

RULE_COUNT = 465
KIND_COUNTS = {
    'backtracking': 311, 'linear': 36, 'prefix-token': 39, 'assignment': 74,
    'curl': 2, 'credential-uri': 2, 'home-directory': 1,
}
CANDIDATE_KINDS = {'backtracking', 'linear', 'curl', 'credential-uri'}
VERIFIER_KINDS = {'prefix-token', 'assignment'}
REGEX_KINDS = {'backtracking', 'linear'}
HOME_ANCHORS = {'home', 'users'}
OPEN, CLOSE = '\u27e6', '\u27e7'


class DataError(Exception):
    pass


# --------------------------------------------------------------------------
# Pattern syntax tree


class Node:
    pass


class Alt(Node):
    def __init__(self, branches):
        self.branches = branches


class Seq(Node):
    def __init__(self, items):
        self.items = items


class Group(Node):
    # kind: 'cap', 'named', 'noncap', 'flags' (scoped settings)
    def __init__(self, kind, body, name=None, on='', off=''):
        self.kind, self.body, self.name, self.on, self.off = kind, body, name, on, off


class SetFlags(Node):
    def __init__(self, on, off):
        self.on, self.off = on, off


class Quant(Node):
    def __init__(self, node, lo, hi, lazy, counted, exact):
        # counted: written with braces; exact: written as {n}
        self.node, self.lo, self.hi, self.lazy = node, lo, hi, lazy
        self.counted, self.exact = counted, exact


class Char(Node):
    def __init__(self, cp):
        self.cp = cp


class Dot(Node):
    pass


class Assert(Node):
    # what: '^', '$', 'z', 'b'
    def __init__(self, what):
        self.what = what


class ShortClass(Node):
    # letter: 'w', 'W', 's', 'S', 'd', 'D'
    def __init__(self, letter):
        self.letter = letter


class CharClass(Node):
    # items: ('char', cp) | ('range', lo, hi) | ('short', letter)
    def __init__(self, negated, items):
        self.negated, self.items = negated, items


SIMPLE_ESCAPES = {'t': 0x09, 'n': 0x0A, 'r': 0x0D, 'f': 0x0C, 'v': 0x0B}


class Parser:
    def __init__(self, text):
        self.s, self.i = text, 0

    def fail(self, message):
        raise DataError(f'{message} at offset {self.i} of pattern {self.s!r}')

    def peek(self, k=0):
        j = self.i + k
        return self.s[j] if j < len(self.s) else None

    def parse(self):
        node = self.alternation()
        if self.i != len(self.s):
            self.fail('unbalanced parenthesis')
        return node

    def alternation(self):
        branches = [self.sequence()]
        while self.peek() == '|':
            self.i += 1
            branches.append(self.sequence())
        return Alt(branches)

    def sequence(self):
        items = []
        while self.peek() is not None and self.peek() not in '|)':
            atom = self.atom()
            if isinstance(atom, SetFlags):
                items.append(atom)
                continue
            items.append(self.quantifier(atom))
        return Seq(items)

    def quantifier(self, atom):
        c = self.peek()
        q = None
        if c in ('?', '*', '+'):
            self.i += 1
            q = {'?': (0, 1), '*': (0, None), '+': (1, None)}[c] + (False, False)
        elif c == '{':
            m = re.match(r'\{(\d+)(,(\d*))?\}', self.s[self.i:])
            if m:
                self.i += m.end()
                lo = int(m.group(1))
                if m.group(2) is None:
                    q = (lo, lo, True, True)
                else:
                    hi = int(m.group(3)) if m.group(3) else None
                    if hi is not None and hi < lo:
                        self.fail('quantifier bounds out of order')
                    q = (lo, hi, True, False)
        if q is None:
            return atom
        if isinstance(atom, (Assert,)) and atom.what != 'b':
            self.fail('quantified assertion')
        lazy = False
        if self.peek() == '?':
            self.i += 1
            lazy = True
        elif self.peek() == '+':
            self.fail('possessive quantifiers are not part of the syntax')
        if self.peek() in ('?', '*', '+') or (self.peek() == '{' and re.match(r'\{\d+(,\d*)?\}', self.s[self.i:])):
            self.fail('nested quantifier')
        return Quant(atom, q[0], q[1], lazy, q[2], q[3])

    def atom(self):
        c = self.peek()
        if c == '(':
            return self.group()
        if c == '[':
            return self.char_class()
        if c == '.':
            self.i += 1
            return Dot()
        if c == '^':
            self.i += 1
            return Assert('^')
        if c == '$':
            self.i += 1
            return Assert('$')
        if c == '\\':
            return self.escape(in_class=False)
        if c in '*+?':
            self.fail('quantifier without a target')
        self.i += 1
        return Char(ord(c))

    def group(self):
        s = self.s[self.i:]
        if s.startswith('(?:'):
            self.i += 3
            kind, name, on, off = 'noncap', None, '', ''
        elif s.startswith('(?<') and not s.startswith('(?<=') and not s.startswith('(?<!'):
            m = re.match(r'\(\?<([A-Za-z_][A-Za-z0-9_]*)>', s)
            if not m:
                self.fail('bad group name')
            self.i += m.end()
            kind, name, on, off = 'named', m.group(1), '', ''
        elif s.startswith('(?'):
            m = re.match(r'\(\?([ims]*)(?:-([ims]*))?([:)])', s)
            if not m or (not m.group(1) and not m.group(2)):
                self.fail('unsupported group (lookaround, atomic group, conditional or comment)')
            self.i += m.end()
            on, off = m.group(1) or '', m.group(2) or ''
            if m.group(3) == ')':
                return SetFlags(on, off)
            kind, name = 'flags', None
        else:
            self.i += 1
            kind, name, on, off = 'cap', None, '', ''
        body = self.alternation()
        if self.peek() != ')':
            self.fail('missing closing parenthesis')
        self.i += 1
        return Group(kind, body, name, on, off)

    def hex_escape(self):
        # after "\x"
        m = re.match(r'\{([0-9A-Fa-f]{1,6})\}|([0-9A-Fa-f]{2})', self.s[self.i:])
        if not m:
            self.fail('bad hexadecimal escape')
        self.i += m.end()
        return int(m.group(1) or m.group(2), 16)

    def escape(self, in_class):
        self.i += 1
        c = self.peek()
        if c is None:
            self.fail('pattern ends with a backslash')
        self.i += 1
        if c in SIMPLE_ESCAPES:
            return Char(SIMPLE_ESCAPES[c])
        if c == 'x':
            return Char(self.hex_escape())
        if c in 'wWsSdD':
            return ShortClass(c)
        if not in_class and c == 'b':
            return Assert('b')
        if not in_class and c == 'z':
            return Assert('z')
        if c.isalnum() or c == '_':
            self.i -= 2
            self.fail(f'unsupported escape \\{c}')
        if ord(c) > 0x7F:
            self.fail('escaped non-ASCII character')
        return Char(ord(c))

    def char_class(self):
        self.i += 1
        negated = False
        if self.peek() == '^':
            negated = True
            self.i += 1
        items = []
        first = True
        while True:
            c = self.peek()
            if c is None:
                self.fail('unterminated character class')
            if c == ']' and not first:
                self.i += 1
                break
            first = False
            item = self.class_atom()
            if (item[0] == 'char' and self.peek() == '-' and self.peek(1) not in (None, ']')):
                if self.peek(1) == '[':
                    self.fail('character class subtraction is not part of the syntax')
                self.i += 1
                hi = self.class_atom()
                if hi[0] != 'char':
                    self.fail('range ending in a class escape')
                if hi[1] < item[1]:
                    self.fail('range out of order')
                items.append(('range', item[1], hi[1]))
            else:
                items.append(item)
        if not items:
            self.fail('empty character class')
        return CharClass(negated, items)

    def class_atom(self):
        c = self.peek()
        if c == '\\':
            node = self.escape(in_class=True)
            if isinstance(node, ShortClass):
                return ('short', node.letter)
            return ('char', node.cp)
        if c == '[' and self.peek(1) == ':':
            self.fail('POSIX classes are not part of the syntax')
        self.i += 1
        return ('char', ord(c))


def parse_pattern(text):
    return Parser(text).parse()


# --------------------------------------------------------------------------
# Walks


def walk(node, fn):
    fn(node)
    if isinstance(node, Alt):
        for b in node.branches:
            walk(b, fn)
    elif isinstance(node, Seq):
        for it in node.items:
            walk(it, fn)
    elif isinstance(node, Group):
        walk(node.body, fn)
    elif isinstance(node, Quant):
        walk(node.node, fn)


def capture_count(tree):
    n = [0]

    def fn(node):
        if isinstance(node, Group) and node.kind in ('cap', 'named'):
            n[0] += 1
    walk(tree, fn)
    return n[0]


def early_rewrite(tree):
    """Lowers counted quantifiers for the early form, in place. Returns the
    number of quantifiers changed."""
    has_captures = capture_count(tree) > 0
    changed = [0]

    def visit(node, inside):
        if isinstance(node, Alt):
            for b in node.branches:
                visit(b, inside)
        elif isinstance(node, Seq):
            for it in node.items:
                visit(it, inside)
        elif isinstance(node, Group):
            visit(node.body, inside or node.kind in ('cap', 'named'))
        elif isinstance(node, Quant):
            # The quantifier belongs to the context it is written in; the
            # group it repeats does not enclose it.
            if node.counted and node.lo >= 1 and (node.exact or node.hi is not None):
                if inside or not has_captures:
                    node.lo = 0
                    node.exact = False
                    changed[0] += 1
            visit(node.node, inside)
    visit(tree, False)
    return changed[0]


# --------------------------------------------------------------------------
# Writers

WORD_ITEMS = r'\p{L}\p{Mn}\p{Nd}\p{Pc}'
BOUNDARY_WORD = r'[\p{L}\p{Mn}\p{Nd}\p{Pc}\x{200C}\x{200D}]'
SPACE_ITEMS_PCRE = r'\t\n\x{0B}\f\r \x{85}\p{Z}'
SPACE_ITEMS_RE2 = r'\t\n\x{0B}\f\r \x{85}\p{Z}'
DIGIT_ITEMS = r'\p{Nd}'
SHORT_ITEMS = {'w': WORD_ITEMS, 's': SPACE_ITEMS_PCRE, 'd': DIGIT_ITEMS}

META = set('\\^$.|?*+()[]{')


SOURCE_ESCAPES = {0x09: '\\t', 0x0A: '\\n', 0x0D: '\\r', 0x0C: '\\f', 0x0B: '\\v', 0x60: '\\x60'}


def char_out(cp, in_class, source=False):
    if source and cp in SOURCE_ESCAPES:
        return SOURCE_ESCAPES[cp]
    if in_class:
        if chr(cp) in '\\]^-[':
            return '\\' + chr(cp)
    elif chr(cp) in META:
        return '\\' + chr(cp)
    if cp == 0x20:
        return ' '
    if 0x21 <= cp <= 0x7E:
        return chr(cp)
    if source:
        return '\\x%02X' % cp if cp < 0x100 else '\\x{%X}' % cp
    return '\\x{%X}' % cp


def quant_out(q):
    if not q.counted:
        text = {(0, 1): '?', (0, None): '*', (1, None): '+'}[(q.lo, q.hi)]
    elif q.exact:
        text = '{%d}' % q.lo
    elif q.hi is None:
        text = '{%d,}' % q.lo
    else:
        text = '{%d,%d}' % (q.lo, q.hi)
    return text + ('?' if q.lazy else '')


class Writer:
    """Writes a tree in one engine's syntax. engine: 'source', 'pcre2', 're2'."""

    def __init__(self, engine):
        self.engine = engine
        self.multiline = False  # (?m) anywhere switches it on for the pattern
        self.unsafe_dollar = False
        self.ascii_boundary = False

    def write(self, tree):
        return self.node(tree)

    def node(self, n):
        e = self.engine
        if isinstance(n, Alt):
            return '|'.join(self.node(b) for b in n.branches)
        if isinstance(n, Seq):
            return ''.join(self.node(it) for it in n.items)
        if isinstance(n, Group):
            body = self.node(n.body)
            if n.kind == 'cap':
                return '(' + body + ')'
            if n.kind == 'named':
                return ('(?P<' if e == 're2' else '(?<') + n.name + '>' + body + ')'
            if n.kind == 'noncap':
                return '(?:' + body + ')'
            return '(?' + n.on + ('-' + n.off if n.off else '') + ':' + body + ')'
        if isinstance(n, SetFlags):
            return '(?' + n.on + ('-' + n.off if n.off else '') + ')'
        if isinstance(n, Quant):
            inner = self.node(n.node)
            if not self.single_atom(n.node, inner):
                inner = '(?:' + inner + ')'
            return inner + quant_out(n)
        if isinstance(n, Char):
            return char_out(n.cp, False, e == 'source')
        if isinstance(n, Dot):
            return '.'
        if isinstance(n, Assert):
            if n.what == 'z':
                return '\\z'
            if n.what == 'b':
                if e == 'source':
                    return '\\b'
                if e == 'pcre2':
                    w = BOUNDARY_WORD
                    return '(?:(?<=%s)(?!%s)|(?<!%s)(?=%s))' % (w, w, w, w)
                self.ascii_boundary = True
                return '\\b'
            return n.what
        if isinstance(n, ShortClass):
            if e == 'source':
                return '\\' + n.letter
            items = SHORT_ITEMS[n.letter.lower()]
            return ('[^' if n.letter.isupper() else '[') + items + ']'
        if isinstance(n, CharClass):
            return self.char_class(n)
        raise DataError('unknown node')

    def single_atom(self, node, text):
        return isinstance(node, (Group, Char, Dot, CharClass, ShortClass))

    def char_class(self, n):
        e = self.engine
        if e == 'source':
            out = []
            for k, it in enumerate(n.items):
                if it == ('char', 0x2D) and k in (0, len(n.items) - 1):
                    out.append('-')
                elif it[0] == 'char':
                    out.append(char_out(it[1], True, True))
                elif it[0] == 'range':
                    out.append(char_out(it[1], True, True) + '-' + char_out(it[2], True, True))
                else:
                    out.append('\\' + it[1])
            return ('[^' if n.negated else '[') + ''.join(out) + ']'
        positive, negatives = [], []
        for it in n.items:
            if it[0] == 'char':
                positive.append(char_out(it[1], True))
            elif it[0] == 'range':
                positive.append(char_out(it[1], True) + '-' + char_out(it[2], True))
            elif it[1].islower():
                positive.append(SHORT_ITEMS[it[1]])
            else:
                negatives.append(SHORT_ITEMS[it[1].lower()])
        pos = ''.join(positive)
        if not negatives:
            return ('[^' if n.negated else '[') + pos + ']'
        if not n.negated:
            parts = (['[' + pos + ']'] if pos else []) + ['[^' + x + ']' for x in negatives]
            return '(?:' + '|'.join(parts) + ')'
        if e == 're2':
            raise DataError('a negated class holding \\W, \\S or \\D has no linear-time form')
        # Not in the positive part, and inside every set whose complement
        # the class names.
        guard = '(?![' + pos + '])' if pos else ''
        looks = ''.join('(?=[' + x + '])' for x in negatives[:-1])
        return '(?:' + guard + looks + '[' + negatives[-1] + '])'


def strip_leading_boundary(tree):
    """Removes a \\b that every match must begin with. Returns True when the
    tree began with one on every path (and it is gone now)."""

    def strip(node):
        if isinstance(node, Alt):
            if all(strip_check(b) for b in node.branches):
                for b in node.branches:
                    strip(b)
                return True
            return False
        if isinstance(node, Seq):
            for k, it in enumerate(node.items):
                if isinstance(it, SetFlags):
                    continue
                if isinstance(it, Assert) and it.what == 'b':
                    del node.items[k]
                    return True
                if isinstance(it, Group):
                    return strip(it.body)
                return False
            return False
        return False

    def strip_check(node):
        if isinstance(node, Alt):
            return all(strip_check(b) for b in node.branches)
        if isinstance(node, Seq):
            for it in node.items:
                if isinstance(it, SetFlags):
                    continue
                if isinstance(it, Assert) and it.what == 'b':
                    return True
                if isinstance(it, Group):
                    return strip_check(it.body)
                return False
        return False

    if strip_check(tree):
        strip(tree)
        return True
    return False


def has_node(tree, pred):
    found = [False]

    def fn(node):
        if pred(node):
            found[0] = True
    walk(tree, fn)
    return found[0]


def uses_multiline(tree):
    return has_node(tree, lambda n: isinstance(n, (SetFlags, Group)) and 'm' in getattr(n, 'on', ''))


def dollar_is_safe(tree):
    """True when no non-multiline "$" can match just before a final line feed
    in a way that "\\z" would not: the only "$" stand as the last alternative
    of a group that ends the pattern and whose earlier alternatives consume a
    line feed on their own."""
    dollars = []

    def fn(node):
        if isinstance(node, Assert) and node.what == '$':
            dollars.append(node)
    walk(tree, fn)
    if not dollars:
        return True
    if uses_multiline(tree):
        return True

    def last_group(alt):
        seq = alt.branches[-1] if len(alt.branches) == 1 else None
        if seq is None or not seq.items:
            return None
        last = seq.items[-1]
        return last if isinstance(last, Group) and last.kind in ('noncap', 'cap') else None

    g = last_group(tree)
    while g is not None and len(g.body.branches) == 1:
        g = last_group(g.body)
    if g is None:
        return False
    branches = g.body.branches
    tail = branches[-1].items
    if len(tail) != 1 or not (isinstance(tail[0], Assert) and tail[0].what == '$'):
        return False
    if len(dollars) != 1:
        return False

    def takes_line_feed(seq):
        if len(seq.items) != 1:
            return False
        it = seq.items[0]
        if isinstance(it, ShortClass) and it.letter == 's':
            return True
        if isinstance(it, Char) and it.cp == 0x0A:
            return True
        if isinstance(it, CharClass) and not it.negated:
            for x in it.items:
                if x == ('short', 's') or x == ('char', 0x0A) or (x[0] == 'range' and x[1] <= 0x0A <= x[2]):
                    return True
        return False
    return any(takes_line_feed(b) for b in branches[:-1])


def check_re2_limits(tree):
    def fn(node):
        if isinstance(node, Quant) and node.counted:
            if (node.hi or node.lo) > 1000:
                raise DataError('counted repetition above 1000 has no linear-time form')
    walk(tree, fn)


def split_alternatives(tree):
    """The top-level alternatives of a pattern, each as a pattern of its own,
    or None when the pattern has no such alternation. Searching each and
    taking the leftmost match (the earlier alternative on a tie) gives the
    pattern's own match: the split lets PCRE2 compile patterns whose bounded
    repeats of groups would make one compiled program too large."""
    prefix = []
    wrappers = []  # scoped setting groups to re-open around each part
    alt = tree
    while True:
        if len(alt.branches) > 1:
            break
        items = alt.branches[0].items
        k = 0
        while k < len(items) and isinstance(items[k], SetFlags):
            k += 1
        rest = items[k:]
        if len(rest) != 1 or not isinstance(rest[0], Group) or rest[0].kind == 'named':
            return None
        if wrappers and k > 0:
            return None
        if not wrappers:
            prefix = items[:k]
        g = rest[0]
        if g.kind == 'flags':
            wrappers.append(g)
        alt = g.body
    for b in alt.branches:
        if any(isinstance(it, SetFlags) for it in b.items):
            return None
    parts = []
    for b in alt.branches:
        node = Group('noncap', Alt([b]))
        for g in reversed(wrappers):
            node = Group('flags', Alt([Seq([node])]), on=g.on, off=g.off)
        parts.append(Seq(list(prefix) + [node]))
    return parts


# Flags of an expression, shared with the C++ side.
SPLIT_SEPARATOR = '\x01'  # never in a written pattern: control bytes are escaped
FLAG_LEADING_BOUNDARY = 1   # the RE2 form dropped a \b every match begins with
FLAG_ASCII_BOUNDARY = 2     # the RE2 form holds \b, which RE2 reads as ASCII
FLAG_DOLLAR_CHECK = 4       # the RE2 form reads "$" as the very end of the text


# --------------------------------------------------------------------------
# Windows: where a rule's matches can begin
#
# Most patterns begin, after a short bounded prefix, with a literal that
# starts with an anchor (a keyword, a token start). Every match then begins
# at most a few characters before a hit of one of those anchors, and the
# scanner can try the expression anchored at those few positions instead of
# searching the whole text: the matches found are the same, because no match
# can begin anywhere else.

MAX_LEAD_STRINGS = 4096
MAX_WINDOW_BACK = 64


def max_length(node):
    """Largest number of characters the node can match, or None."""
    if isinstance(node, Alt):
        lens = [max_length(b) for b in node.branches]
        return None if None in lens else max(lens)
    if isinstance(node, Seq):
        total = 0
        for it in node.items:
            n = max_length(it)
            if n is None:
                return None
            total += n
        return total
    if isinstance(node, Group):
        return max_length(node.body)
    if isinstance(node, (SetFlags, Assert)):
        return 0
    if isinstance(node, Quant):
        if node.hi is None:
            return None
        n = max_length(node.node)
        return None if n is None else n * node.hi
    return 1


def class_chars(node):
    """The few ASCII characters (folded to lower case) a class or character
    can match, or None when there are more than four or any outside ASCII."""
    if isinstance(node, Char):
        return {chr(node.cp).lower()} if node.cp < 128 else None
    if isinstance(node, CharClass) and not node.negated:
        out = set()
        for it in node.items:
            if it[0] == 'char':
                if it[1] >= 128:
                    return None
                out.add(chr(it[1]).lower())
            elif it[0] == 'range':
                if it[2] - it[1] > 4 or it[2] >= 128:
                    return None
                out.update(chr(c).lower() for c in range(it[1], it[2] + 1))
            else:
                return None
        return out if len(out) <= 4 else None
    return None


def lead_strings(items):
    """Literal prefixes of the strings a sequence of items can match: a set
    of lower-case strings, each ending where the first item that is not
    literal begins on its path. None when the set grows too large."""
    open_set = {''}   # prefixes that the following items extend
    closed = set()    # prefixes whose path met an item that is not literal
    for it in items:
        if not open_set:
            break
        if isinstance(it, SetFlags):
            continue
        chars = class_chars(it)
        if chars is not None:
            open_set = {r + c for r in open_set for c in chars}
        elif isinstance(it, Group):
            inner_open, inner_closed = set(), set()
            for b in it.body.branches:
                sub = lead_strings_complete(b.items)
                if sub is not None:
                    inner_open |= sub
                else:
                    part = lead_strings(b.items)
                    if part is None:
                        return None
                    inner_closed |= part
            closed |= {r + x for r in open_set for x in inner_closed}
            open_set = {r + x for r in open_set for x in inner_open}
        elif isinstance(it, Quant) and it.lo == 0 and it.hi == 1 and not it.lazy:
            sub = lead_strings_complete([it.node])
            if sub is None:
                closed |= open_set
                open_set = set()
            else:
                open_set = {r + x for r in open_set for x in sub | {''}}
        else:
            closed |= open_set
            open_set = set()
        if len(open_set) + len(closed) > MAX_LEAD_STRINGS:
            return None
    return finish(open_set | closed)


def finish(results):
    return results if len(results) <= MAX_LEAD_STRINGS else None


def lead_strings_complete(items):
    """The full set of strings a sequence matches when it is literal through
    and through, else None."""
    results = {''}
    for it in items:
        if isinstance(it, SetFlags):
            continue
        chars = class_chars(it)
        if chars is not None:
            results = {r + c for r in results for c in chars}
        elif isinstance(it, Group):
            inner = set()
            for b in it.body.branches:
                sub = lead_strings_complete(b.items)
                if sub is None:
                    return None
                inner |= sub
            results = {r + x for r in results for x in inner}
        elif isinstance(it, Quant) and it.lo == 0 and it.hi == 1 and not it.lazy:
            sub = lead_strings_complete([it.node])
            if sub is None:
                return None
            results = {r + x for r in results for x in sub | {''}}
        else:
            return None
        if len(results) > MAX_LEAD_STRINGS:
            return None
    return results


def flatten(items):
    """The items of a sequence with every group that repeats nothing and has
    one alternative opened up, so that its items continue the sequence."""
    out = []
    for it in items:
        if isinstance(it, Group) and len(it.body.branches) == 1:
            out += flatten(it.body.branches[0].items)
        else:
            out.append(it)
    return out


def anchor_in(s, anchor_texts):
    """The anchor that occurs earliest in the literal string s (the longest
    one at that offset), as (anchor, offset), or None."""
    best = None
    for a in anchor_texts:
        k = s.find(a)
        if k >= 0 and (best is None or k < best[1] or (k == best[1] and len(a) > len(best[0]))):
            best = (a, k)
    return best


def lead_anchors(items, anchor_texts):
    """When every string the items can match begins with a literal holding an
    anchor: (anchors, largest offset of the anchor in its literal); else None."""
    lead = lead_strings(items)
    if not lead or '' in lead:
        return None
    chosen, offset = set(), 0
    for s in lead:
        found = anchor_in(s, anchor_texts)
        if not found:
            return None
        chosen.add(found[0])
        offset = max(offset, found[1])
    return chosen, offset


def branch_window(items, anchor_texts):
    """(anchor texts, characters back) for one alternative, or None: every
    match begins at most `back` characters before a hit of one of them."""
    items = flatten(items)
    back = 0
    for j, it in enumerate(items):
        if isinstance(it, SetFlags):
            continue
        found = lead_anchors(items[j:], anchor_texts)
        if found and back + found[1] <= MAX_WINDOW_BACK:
            return found[0], back + found[1]
        n = max_length(it)
        if n is None:
            return None
        back += n
        if back > MAX_WINDOW_BACK:
            return None
    return None


def top_alternation(tree):
    """The pattern's top-level alternation (looking through one enclosing
    group with no settings of its own after it)."""
    if len(tree.branches) > 1:
        return tree
    items = [it for it in tree.branches[0].items if not isinstance(it, SetFlags)]
    if len(items) == 1 and isinstance(items[0], Group) and len(items[0].body.branches) > 1:
        return items[0].body
    return tree


def pattern_window(tree, anchor_texts):
    """The anchors at whose hits every match of the pattern begins (at most
    `back` characters before), as (sorted anchor texts, back), or None."""
    anchors, back = set(), 0
    for b in top_alternation(tree).branches:
        w = branch_window(b.items, anchor_texts)
        if w is None:
            return None
        anchors |= w[0]
        back = max(back, w[1])
    return sorted(anchors), back


def can_match_line_feed(tree):
    """Conservative: whether some match could hold a line feed."""
    dotall = has_node(tree, lambda n: isinstance(n, (SetFlags, Group)) and 's' in getattr(n, 'on', ''))

    def in_items(items):
        for it in items:
            if it == ('char', 0x0A) or (it[0] == 'range' and it[1] <= 0x0A <= it[2]):
                return True
            if it[0] == 'short' and it[1] in 'sWD':
                return True
        return False

    def fn(n):
        if isinstance(n, Char) and n.cp == 0x0A:
            return True
        if isinstance(n, Dot):
            return dotall
        if isinstance(n, ShortClass):
            return n.letter in 'sWD'
        if isinstance(n, CharClass):
            return in_items(n.items) != n.negated
        return False
    return has_node(tree, fn)


def line_window(tree, anchor_texts):
    """Anchors one of which every match holds, for a pattern whose matches
    never cross a line end and whose end assertions read a line end like the
    end of the text: the scanner then searches only the lines that hold a
    hit. (sorted anchor texts) or None."""
    if can_match_line_feed(tree):
        return None
    if has_node(tree, lambda n: isinstance(n, Assert) and n.what == 'z'):
        return None
    first = tree.branches[0].items[0] if len(tree.branches) == 1 and tree.branches[0].items else None
    multiline = isinstance(first, SetFlags) and 'm' in first.on
    if not multiline and has_node(tree, lambda n: isinstance(n, Assert) and n.what == '$'):
        return None
    anchors = set()
    for b in top_alternation(tree).branches:
        items = flatten(b.items)
        found = None
        for j in range(len(items)):
            found = lead_anchors(items[j:], anchor_texts)
            if found:
                break
        if not found:
            return None
        anchors |= found[0]
    return sorted(anchors)


# Limits the scanner's part runner is built for (rule_runner.cpp).
MAX_PARTS = 16
MAX_PART_ANCHORS = 24


def part_strategy(tree, anchor_texts):
    w = pattern_window(tree, anchor_texts)
    if w and len(w[0]) <= MAX_PART_ANCHORS:
        return ('windows', w[0], w[1])
    lines = line_window(tree, anchor_texts)
    if lines and len(lines) <= MAX_PART_ANCHORS:
        return ('lines', lines, 0)
    return ('whole', [], 0)


def expression_parts(tree, anchor_texts):
    """How a form is searched: a list of (tree, strategy). A pattern whose
    matches do not all begin near an anchor, but some of whose top-level
    alternatives do, is searched one alternative at a time."""
    strategy = part_strategy(tree, anchor_texts)
    if strategy[0] == 'windows':
        return [(tree, strategy)]
    split = split_alternatives(tree)
    if split and len(split) <= MAX_PARTS:
        parts = [(Alt([p]), part_strategy(Alt([p]), anchor_texts)) for p in split]
        if any(st[0] != 'whole' for _, st in parts):
            return parts
    return [(tree, strategy)]


def re2_form(tree):
    """(RE2 text, flags) of a tree."""
    import copy
    t = copy.deepcopy(tree)
    check_re2_limits(t)
    flags = 0
    if strip_leading_boundary(t):
        flags |= FLAG_LEADING_BOUNDARY
    w = Writer('re2')
    text = w.write(t)
    if w.ascii_boundary:
        flags |= FLAG_ASCII_BOUNDARY
    if not dollar_is_safe(t):
        flags |= FLAG_DOLLAR_CHECK
    return text, flags


def build_expression(source, linear, anchor_texts=()):
    """The forms of one pattern: whole patterns for both engines (normal and
    early) and the parts the scanner searches."""
    import copy
    tree = parse_pattern(source)
    early_tree = copy.deepcopy(tree)
    changed = early_rewrite(early_tree)

    def split_text(t):
        parts = split_alternatives(t)
        if not parts:
            return None
        return SPLIT_SEPARATOR.join(Writer('pcre2').write(Alt([p])) for p in parts)

    def parts_of(t):
        out = []
        for part_tree, strategy in expression_parts(t, anchor_texts):
            part = {'pcre2': Writer('pcre2').write(part_tree), 'strategy': strategy,
                    're2': None, 're2_flags': 0}
            if linear:
                part['re2'], part['re2_flags'] = re2_form(part_tree)
            out.append(part)
        return out

    result = {
        'source': source,
        'normal': Writer('pcre2').write(tree),
        'early': Writer('pcre2').write(early_tree) if changed else None,
        'normal_split': split_text(tree),
        'early_split': split_text(early_tree) if changed else None,
        'early_source': Writer('source').write(early_tree) if changed else None,
        'changed': changed > 0,
        'captures': capture_count(tree),
        'window': pattern_window(tree, anchor_texts) if anchor_texts else None,
        'parts': parts_of(tree),
        'early_parts': parts_of(early_tree) if changed else [],
    }
    for key, t in (('re2', tree), ('re2_early', early_tree if changed else None)):
        if linear and t is not None:
            result[key], result[key + '_flags'] = re2_form(t)
        else:
            result[key], result[key + '_flags'] = None, 0
    return result


# --------------------------------------------------------------------------
# Data loading and checks


def load_yaml(path):
    with open(path, encoding='utf-8') as f:
        try:
            return yaml.safe_load(f)
        except yaml.YAMLError as e:
            raise DataError(f'{path}: {e}')


CLASS_RE = re.compile(r'^\[(.+)\]$')


def class_masks(text, where):
    m = CLASS_RE.match(text)
    if not m:
        raise DataError(f'{where}: bad class {text!r}')
    body = m.group(1)
    chars = set()
    i = 0
    while i < len(body):
        c = body[i]
        if i + 2 < len(body) and body[i + 1] == '-':
            lo, hi = ord(c), ord(body[i + 2])
            if hi < lo:
                raise DataError(f'{where}: bad range in {text!r}')
            chars.update(range(lo, hi + 1))
            i += 3
        else:
            chars.add(ord(c))
            i += 1
    if any(c > 127 for c in chars):
        raise DataError(f'{where}: class {text!r} leaves ASCII')
    low = sum(1 << c for c in chars if c < 64)
    high = sum(1 << (c - 64) for c in chars if c >= 64)
    return low, high


def require(cond, message):
    if not cond:
        raise DataError(message)


def check_table(table):
    require(isinstance(table, list) and len(table) == RULE_COUNT,
            f'table.yaml: {RULE_COUNT} rules expected, found {len(table) if isinstance(table, list) else 0}')
    ids = []
    kinds = {}
    for i, r in enumerate(table):
        require(r.get('index') == i, f'table.yaml: entry {i} has index {r.get("index")}')
        rid = r.get('id')
        require(isinstance(rid, str) and re.fullmatch(r'[a-z0-9.-]{3,43}', rid), f'rule {i}: bad id {rid!r}')
        ids.append(rid)
        kind = r.get('kind')
        require(kind in KIND_COUNTS, f'rule {i}: unknown kind {kind!r}')
        kinds.setdefault(kind, []).append(i)
        post = r.get('post', 0)
        require(post in (0, 1, 2, 3, 4), f'rule {i}: bad post-processor {post}')
        if kind in REGEX_KINDS:
            require(isinstance(r.get('early'), bool), f'rule {i}: early flag missing')
        if kind == 'prefix-token':
            for k in ('prefix', 'ignore_case', 'class', 'min', 'early_min', 'max', 'boundary_before', 'boundary_after'):
                require(k in r, f'rule {i}: {k} missing')
            require(isinstance(r['prefix'], str) and r['prefix'].isascii() and 0 < len(r['prefix']) <= 44,
                    f'rule {i}: bad prefix')
        if kind == 'assignment':
            for k in ('keyword', 'class', 'min', 'early_min', 'max'):
                require(k in r, f'rule {i}: {k} missing')
        if kind in VERIFIER_KINDS:
            r['masks'] = class_masks(r['class'], f'rule {i}')
            require(0 <= r['early_min'] <= r['min'] and (r['max'] == -1 or r['max'] >= r['min']),
                    f'rule {i}: bad lengths')
    require(len(set(ids)) == RULE_COUNT, 'table.yaml: rule ids are not unique')
    require(ids[:462] == sorted(ids[:462]), 'table.yaml: ids 0 to 461 are not in ordinal order')
    require(all(x.startswith('scrivette-') for x in ids[462:]), 'table.yaml: the last three rules are the program\'s own')
    require(sum(1 for x in ids if re.search(r'\.\d$', x)) == 69, 'table.yaml: 69 ids end in a full stop and a digit')
    for kind, n in KIND_COUNTS.items():
        require(len(kinds.get(kind, [])) == n, f'table.yaml: {n} rules of kind {kind} expected, found {len(kinds.get(kind, []))}')
    early = [i for i, r in enumerate(table) if r['kind'] in REGEX_KINDS and r['early']]
    require(len(early) == 320, f'table.yaml: 320 rules with an early form expected, found {len(early)}')
    require(sum(1 for i in early if table[i]['kind'] == 'linear') == 29, 'table.yaml: 29 linear rules with an early form expected')
    posts = {}
    for i, r in enumerate(table):
        posts.setdefault(r.get('post', 0), []).append(i)
    require(posts == {0: [i for i in range(RULE_COUNT) if i not in (169, 463, 171, 462, 464)],
                      1: [464], 2: [169, 463], 3: [462], 4: [171]},
            'table.yaml: post-processors are not those of the rule table')
    require(table[97].get('header_options') is True and table[98].get('header_options') is False,
            'table.yaml: curl rules need their header flag')
    require(table[169].get('known_schemes_only') is True and table[463].get('known_schemes_only') is False,
            'table.yaml: credential URI rules need their scheme flag')
    require(sum(1 for r in table if r['kind'] == 'prefix-token' and r['early_min'] != 0) == 1,
            'table.yaml: one prefix-token rule keeps its minimum in early mode')


def check_anchors(anchors, table):
    require(isinstance(anchors, list) and len(anchors) == 549, f'anchors.yaml: 549 anchors expected, found {len(anchors)}')
    texts = [a['text'] for a in anchors]
    require(len(set(texts)) == 549, 'anchors.yaml: anchor texts are not unique')
    for a in anchors:
        t = a['text']
        require(isinstance(t, str) and t.isascii() and 1 <= len(t) <= 44 and t == t.lower(),
                f'anchors.yaml: bad anchor {t!r}')
        require(a.get('marks') or a.get('runs'), f'anchors.yaml: anchor {t!r} does nothing')
        for k in ('marks', 'runs'):
            lst = a.get(k) or []
            require(lst == sorted(set(lst)) and all(0 <= x < RULE_COUNT for x in lst), f'anchors.yaml: {t!r}: bad {k}')
    require(texts == sorted(texts, key=lambda t: (t[0], -len(t), t)), 'anchors.yaml: anchors are not in table order')
    marks_only = sum(1 for a in anchors if a.get('marks') and not a.get('runs'))
    runs_only = sum(1 for a in anchors if a.get('runs') and not a.get('marks'))
    both = sum(1 for a in anchors if a.get('runs') and a.get('marks'))
    require((marks_only, runs_only, both) == (448, 89, 12),
            f'anchors.yaml: 448/89/12 entries that mark/run/both expected, found {marks_only}/{runs_only}/{both}')
    multi = [len(a.get('marks') or []) for a in anchors if len(a.get('marks') or []) > 1]
    require(len(multi) == 46 and max(multi) == 5, f'anchors.yaml: 46 entries marking several rules (at most 5) expected, found {len(multi)}')
    multirun = [len(a.get('runs') or []) for a in anchors if len(a.get('runs') or []) > 1]
    require(len(multirun) == 12 and max(multirun) <= 3, f'anchors.yaml: 12 entries running several verifiers expected, found {len(multirun)}')
    require(sum(len(a.get('marks') or []) for a in anchors) == 520, 'anchors.yaml: 520 marks expected')
    require(sum(len(a.get('runs') or []) for a in anchors) == 115, 'anchors.yaml: 115 immediate runs expected')
    # The refresh and session token starts are the tokens' public "xoxe-"
    # and "xoxc-", which extend no four-letter anchor of their own.
    prefixes = sum(1 for t in texts if any(u != t and u.startswith(t) for u in texts))
    require(prefixes == 28, f'anchors.yaml: 28 anchors that are a proper prefix of another expected, found {prefixes}')
    firsts = ''.join(sorted(set(t[0] for t in texts)))
    require(firsts == '$-.0123456789:<@_abcdefghijklmnoprstuvwxyz', f'anchors.yaml: unexpected first characters {firsts!r}')
    marked = {}
    run = {}
    for a in anchors:
        for r in a.get('marks') or []:
            marked.setdefault(r, []).append(a['text'])
        for r in a.get('runs') or []:
            run.setdefault(r, []).append(a['text'])
    for i, r in enumerate(table):
        kind = r['kind']
        if kind in CANDIDATE_KINDS:
            require(i in marked and i not in run, f'rule {i} ({r["id"]}) must be marked and never run at once')
            require(1 <= len(marked[i]) <= 19, f'rule {i}: 1 to 19 anchors expected')
        elif kind in VERIFIER_KINDS:
            literal = r['prefix'] if kind == 'prefix-token' else r['keyword']
            require(i not in marked and run.get(i) == [literal.lower()],
                    f'rule {i} ({r["id"]}): its one anchor must be its literal {literal.lower()!r}')
        else:
            require(i not in marked and sorted(run.get(i, [])) == sorted(HOME_ANCHORS),
                    f'rule {i}: the home-directory rule runs from "home" and "users"')
    require(len(marked[169]) == 19 and all(len(v) < 19 for k, v in marked.items() if k != 169),
            'anchors.yaml: rule 169 has the most anchors, 19')
    require(len({a['text'] for a in anchors if a.get('runs') and set(a['runs']) - {462}}) == 99,
            'anchors.yaml: 99 anchor texts serve the verifier rules')


def parse_sample(text, where):
    spans = []
    out = []
    start = None
    for ch in text:
        if ch == OPEN:
            require(start is None, f'{where}: nested span marker')
            start = len(''.join(out).encode('utf-8'))
        elif ch == CLOSE:
            require(start is not None, f'{where}: closing span marker without opening one')
            end = len(''.join(out).encode('utf-8'))
            spans.append((start, end))
            start = None
        else:
            out.append(ch)
    require(start is None, f'{where}: unclosed span marker')
    return ''.join(out), spans


def load_content(content_dir, table):
    entries = {}
    samples = []
    files = sorted(glob.glob(os.path.join(content_dir, '*.yaml')))
    for path in files:
        name = os.path.basename(path)
        data = load_yaml(path)
        if data is None:
            continue
        require(isinstance(data, list), f'{name}: a sequence of entries expected')
        block = re.fullmatch(r'(\d{3})-(\d{3})\.yaml', name)
        last = -1
        for n, e in enumerate(data):
            where = f'{name} entry {n + 1}'
            require(isinstance(e, dict) and isinstance(e.get('index'), int), f'{where}: index missing')
            i = e['index']
            where = f'{name} rule {i}'
            require(0 <= i < RULE_COUNT, f'{where}: index out of range')
            require(e.get('id') == table[i]['id'], f'{where}: id {e.get("id")!r} is not the table\'s {table[i]["id"]!r}')
            if block:
                require(int(block.group(1)) <= i <= int(block.group(2)), f'{where}: outside the file\'s block')
                require(i > last, f'{where}: entries out of index order')
            last = i
            unknown = set(e) - {'index', 'id', 'pattern', 'positive', 'negative', 'early'}
            require(not unknown, f'{where}: unknown keys {sorted(unknown)}')
            if 'pattern' in e:
                require(table[i]['kind'] in REGEX_KINDS, f'{where}: only regular-expression rules have a pattern')
                require(isinstance(e['pattern'], str) and e['pattern'], f'{where}: empty pattern')
                require(i not in entries, f'{where}: a second pattern for the rule')
                entries[i] = (e['pattern'], where)
            for kind in ('positive', 'negative', 'early'):
                lst = e.get(kind) or []
                require(isinstance(lst, list), f'{where}: {kind} must be a list')
                for k, s in enumerate(lst):
                    require(isinstance(s, str), f'{where}: {kind} sample {k + 1} is not text')
                    text, spans = parse_sample(s, f'{where} {kind} {k + 1}')
                    if kind == 'positive':
                        require(spans, f'{where}: positive sample {k + 1} marks no span')
                    elif kind == 'early':
                        require(spans, f'{where}: early sample {k + 1} marks no span')
                    else:
                        require(not spans, f'{where}: negative sample {k + 1} marks a span')
                    samples.append({'rule': i, 'kind': kind, 'text': text, 'spans': spans, 'where': f'{where} {kind} {k + 1}'})
    return entries, samples


def fold_ascii(s):
    return ''.join(c.lower() if c.isascii() else c for c in s)


def check_samples_reach_their_rules(anchors, samples):
    """A positive or early sample must hold an anchor of its own rule: one
    found only through another rule's anchor proves nothing of the rule's
    own anchors (a misspelt token start would go unnoticed)."""
    reach = {}
    for a in anchors:
        for r in (a.get('marks') or []) + (a.get('runs') or []):
            reach.setdefault(r, []).append(a['text'])
    bad = []
    for s in samples:
        if s['kind'] == 'negative':
            continue
        text = fold_ascii(s['text'])
        if not any(t in text for t in reach.get(s['rule'], [])):
            bad.append(s['where'])
    require(not bad, f'samples that hold no anchor of their rule: {bad}')


def cpp_string(s):
    b = s.encode('utf-8')
    out = ['"']
    prev_hex = False
    for byte in b:
        c = chr(byte)
        if c == '"' or c == '\\':
            out.append('\\' + c)
            prev_hex = False
        elif 0x20 <= byte < 0x7F and not (prev_hex and c in '0123456789abcdefABCDEF'):
            out.append(c)
            prev_hex = False
        else:
            out.append('\\x%02x' % byte)
            prev_hex = True
    out.append('"')
    return ''.join(out)


def opt_string(s):
    return 'nullptr' if s is None else cpp_string(s)


KIND_ENUM = {
    'backtracking': 'RuleKind::kBacktracking', 'linear': 'RuleKind::kLinear',
    'prefix-token': 'RuleKind::kPrefixToken', 'assignment': 'RuleKind::kAssignment',
    'curl': 'RuleKind::kCurl', 'credential-uri': 'RuleKind::kCredentialUri',
    'home-directory': 'RuleKind::kHomeDirectory',
}


ANCHOR_CLASS_BITS = 6


def anchor_automaton(texts):
    """The anchor searcher's tables, built exactly as AnchorSearcher builds
    them from the same strings (anchor_searcher.cpp), so that the program
    loads them instead of building them at start-up."""
    byte_class = [0] * 256
    classes = 1
    for t in texts:
        for c in t.encode('ascii'):
            f = c + 32 if 0x41 <= c <= 0x5A else c
            if byte_class[f] == 0:
                byte_class[f] = classes
                classes += 1
    for c in range(0x41, 0x5B):
        byte_class[c] = byte_class[c + 32]
    require(classes <= 1 << ANCHOR_CLASS_BITS, 'anchors: too many distinct bytes')
    child = [[-1] * classes]
    depth = [0]
    string_at = [-1]
    for k, t in enumerate(texts):
        state = 0
        for c in t.encode('ascii'):
            cls = byte_class[c]
            if child[state][cls] < 0:
                child[state][cls] = len(child)
                child.append([-1] * classes)
                depth.append(depth[state] + 1)
                string_at.append(-1)
            state = child[state][cls]
        string_at[state] = k
    require(len(child) <= 65535, 'anchors: too many search states')
    # Breadth-first numbering.
    order = [0]
    renumber = [-1] * len(child)
    renumber[0] = 0
    k = 0
    while k < len(order):
        for c in child[order[k]]:
            if c >= 0 and renumber[c] < 0:
                renumber[c] = len(order)
                order.append(c)
        k += 1
    n = len(child)
    child2, depth2, string2 = [None] * n, [0] * n, [0] * n
    for old_id in range(n):
        new_id = renumber[old_id]
        child2[new_id] = [renumber[c] if c >= 0 else -1 for c in child[old_id]]
        depth2[new_id] = depth[old_id]
        string2[new_id] = string_at[old_id]
    child, depth, string_at = child2, depth2, string2
    row = 1 << ANCHOR_CLASS_BITS
    nxt = [0] * (n * row)
    ends = [0] * n
    fail = [0] * n
    queue = []
    for cls in range(classes):
        c = child[0][cls]
        if c > 0:
            nxt[cls] = c
            queue.append(c)
    head = 0
    while head < len(queue):
        st = queue[head]
        head += 1
        ends[st] = ends[fail[st]]
        if string_at[st] >= 0:
            ends[st] |= 1 << (depth[st] - 1)
        for cls in range(classes):
            c = child[st][cls]
            slot = st * row + cls
            if c >= 0:
                fail[c] = nxt[fail[st] * row + cls]
                nxt[slot] = c
                queue.append(c)
            else:
                nxt[slot] = nxt[fail[st] * row + cls]
    return {'byte_class': byte_class, 'next': nxt, 'ends': ends, 'depth': depth,
            'string_at': string_at, 'states': n, 'max_length': max(len(t) for t in texts)}


def anchor_automaton_source(texts):
    a = anchor_automaton(texts)

    def array(decl, values, per_line=24, fmt=str):
        out = [decl + ' = {']
        for k in range(0, len(values), per_line):
            out.append('  ' + ','.join(fmt(v) for v in values[k:k + per_line]) + ',')
        out.append('};')
        return out

    lines = ['// The anchor searcher, built ahead of time: a program that scans builds',
             '// nothing at start-up and touches only the states its texts reach.']
    lines += array('const uint8_t kAnchorByteClass[256]', a['byte_class'])
    lines += array('const uint16_t kAnchorNext[]', a['next'])
    lines += array('const uint64_t kAnchorEnds[]', a['ends'], 8, lambda v: f'0x{v:x}ull')
    lines += array('const uint8_t kAnchorDepth[]', a['depth'])
    lines += array('const int16_t kAnchorStringAt[]', a['string_at'])
    lines.append(f'const int kAnchorStateCount = {a["states"]};')
    lines.append(f'const int kAnchorMaxLength = {a["max_length"]};')
    lines.append('')
    return lines


def generate(args):
    rules_dir = args.rules
    table = load_yaml(os.path.join(rules_dir, 'table.yaml'))
    check_table(table)
    anchors = load_yaml(os.path.join(rules_dir, 'anchors.yaml'))
    check_anchors(anchors, table)
    patterns, samples = load_content(os.path.join(rules_dir, 'content'), table)

    expressions = {}
    pending = []
    anchor_texts = [a['text'] for a in anchors]
    anchor_index = {t: k for k, t in enumerate(anchor_texts)}
    for i, r in enumerate(table):
        if r['kind'] not in REGEX_KINDS:
            continue
        if i not in patterns:
            pending.append(i)
            continue
        source, where = patterns[i]
        try:
            ex = build_expression(source, r['kind'] == 'linear', anchor_texts)
        except DataError as e:
            raise DataError(f'{where}: {e}')
        if ex['changed'] != r['early']:
            raise DataError(f'{where}: the table says the rule {"has" if r["early"] else "has no"} early form, '
                            f'but the early rewrite {"changes" if ex["changed"] else "leaves"} the pattern')
        expressions[i] = ex
    if args.strict:
        require(not pending, f'{len(pending)} regular-expression rules have no pattern yet: {pending}')
        counts = {}
        for s in samples:
            counts.setdefault((s['rule'], s['kind']), 0)
            counts[(s['rule'], s['kind'])] += 1
        missing = []
        for i, r in enumerate(table):
            need = ['positive', 'negative']
            if r['kind'] in REGEX_KINDS and r['early']:
                need.append('early')
            if r['kind'] in VERIFIER_KINDS and r['early_min'] < r['min']:
                need.append('early')
            for k in need:
                if not counts.get((i, k)):
                    missing.append(f'{i}:{k}')
        require(not missing, f'rules without the samples they need: {missing}')
        check_samples_reach_their_rules(anchors, samples)
    if expressions and len(expressions) == 347:
        caps = {}
        for ex in expressions.values():
            caps[ex['captures']] = caps.get(ex['captures'], 0) + 1
        del caps  # informative only; the engine never reads groups

    # ---- rule table source
    lines = ['// Generated from src/secrets/rules by generate_rules.py. Do not edit.',
             '#include "secrets/rule_table.h"', '',
             'namespace scrivette::secrets {', '']
    expr_index = {}
    window_anchors = []
    part_lines = []
    strategy_enum = {'whole': 'PartStrategy::kWholeText', 'windows': 'PartStrategy::kAnchorWindows',
                     'lines': 'PartStrategy::kLineWindows'}

    def emit_parts(parts):
        first = len(part_lines)
        for part in parts:
            kind, texts, back = part['strategy']
            ids = [anchor_index[t] for t in texts]
            part_lines.append(f'  {{{cpp_string(part["pcre2"])}, {opt_string(part["re2"])}, {part["re2_flags"]}, '
                              f'{strategy_enum[kind]}, {back}, {len(window_anchors)}, {len(ids)}}},')
            window_anchors.extend(ids)
        return first, len(parts)

    lines.append('const ExpressionRow kExpressionRows[] = {')
    for n, i in enumerate(sorted(expressions)):
        ex = expressions[i]
        expr_index[i] = n
        first, count = emit_parts(ex['parts'])
        efirst, ecount = emit_parts(ex['early_parts']) if ex['early_parts'] else (0, 0)
        lines.append(f'  {{{i}, {cpp_string(ex["normal"])},')
        lines.append(f'   {opt_string(ex["early"])},')
        lines.append(f'   {opt_string(ex["normal_split"])}, {opt_string(ex["early_split"])},')
        lines.append(f'   {opt_string(ex.get("re2"))}, {ex.get("re2_flags", 0)},')
        lines.append(f'   {opt_string(ex.get("re2_early"))}, {ex.get("re2_early_flags", 0)},')
        lines.append(f'   {cpp_string(ex["source"])},')
        lines.append(f'   {first}, {count}, {efirst}, {ecount}}},')
    if not expressions:
        lines.append('  {0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 0},')
    lines.append('};')
    lines.append(f'const int kExpressionCount = {len(expressions)};')
    lines.append('const ExpressionPart kExpressionParts[] = {')
    lines += part_lines or ['  {nullptr, nullptr, 0, PartStrategy::kWholeText, 0, 0, 0},']
    lines.append('};')
    lines.append(f'const int kExpressionPartCount = {len(part_lines)};')
    lines.append('const uint16_t kWindowAnchors[] = {')
    for k in range(0, len(window_anchors), 16):
        lines.append('  ' + ', '.join(str(x) for x in window_anchors[k:k + 16]) + ',')
    if not window_anchors:
        lines.append('  0,')
    lines.append('};')
    lines.append('')
    prefix_rows, assign_rows = [], []
    verifier_index = {}
    for i, r in enumerate(table):
        if r['kind'] == 'prefix-token':
            verifier_index[i] = len(prefix_rows)
            lo, hi = r['masks']
            prefix_rows.append(
                f'  {{{i}, {cpp_string(r["prefix"])}, {len(r["prefix"])}, {"true" if r["ignore_case"] else "false"}, '
                f'0x{lo:016x}ull, 0x{hi:016x}ull, {r["min"]}, {r["early_min"]}, {r["max"]}, '
                f'{"true" if r["boundary_before"] else "false"}, {"true" if r["boundary_after"] else "false"}}},')
        elif r['kind'] == 'assignment':
            verifier_index[i] = len(assign_rows)
            lo, hi = r['masks']
            assign_rows.append(
                f'  {{{i}, {cpp_string(r["keyword"])}, {len(r["keyword"])}, '
                f'0x{lo:016x}ull, 0x{hi:016x}ull, {r["min"]}, {r["early_min"]}, {r["max"]}}},')
    lines.append('const PrefixTokenRow kPrefixTokenRows[] = {')
    lines += prefix_rows
    lines.append('};')
    lines.append('const AssignmentRow kAssignmentRows[] = {')
    lines += assign_rows
    lines.append('};')
    lines.append('')
    lines.append('const RuleRow kRuleRows[kRuleCount] = {')
    for i, r in enumerate(table):
        flags = []
        if r['kind'] in REGEX_KINDS and r['early']:
            flags.append('kRuleHasEarlyForm')
        if r.get('header_options') or r.get('known_schemes_only'):
            flags.append('kRuleFinderFlag')
        flag_text = ' | '.join(flags) if flags else '0'
        lines.append(f'  {{{cpp_string(r["id"])}, {len(r["id"])}, {KIND_ENUM[r["kind"]]}, {r.get("post", 0)}, '
                     f'{flag_text}, {expr_index.get(i, -1)}, {verifier_index.get(i, -1)}}},')
    lines.append('};')
    lines.append('')
    actions = []
    lines.append('const AnchorRow kAnchorRows[kAnchorCount] = {')
    for a in anchors:
        marks = a.get('marks') or []
        runs = a.get('runs') or []
        lines.append(f'  {{{cpp_string(a["text"])}, {len(a["text"])}, {len(actions)}, {len(marks)}, {len(runs)}}},')
        actions += marks + runs
    lines.append('};')
    lines.append('const uint16_t kAnchorActions[] = {')
    for k in range(0, len(actions), 16):
        lines.append('  ' + ', '.join(str(x) for x in actions[k:k + 16]) + ',')
    lines.append('};')
    lines.append(f'const int kPendingPatternCount = {len(pending)};')
    lines.append('')
    lines += anchor_automaton_source(anchor_texts)
    lines.append('')
    lines.append('}  // namespace scrivette::secrets')
    write_file(args.output, '\n'.join(lines) + '\n')

    # ---- samples for the tests
    lines = ['// Generated from src/secrets/rules/content by generate_rules.py. Do not edit.',
             '#include "secrets/rule_samples.h"', '',
             'namespace scrivette::secrets {', '']
    spans = []
    rows = []
    for s in samples:
        rows.append(f'  {{{s["rule"]}, SampleKind::k{s["kind"].capitalize()}, {cpp_string(s["text"])}, '
                    f'{len(s["text"].encode("utf-8"))}, {len(spans)}, {len(s["spans"])}, {cpp_string(s["where"])}}},')
        spans += s['spans']
    lines.append('const SampleSpan kSampleSpans[] = {')
    lines += [f'  {{{a}, {b}}},' for a, b in spans] or ['  {0, 0},']
    lines.append('};')
    lines.append('const RuleSample kRuleSamples[] = {')
    lines += rows or ['  {0, SampleKind::kNegative, "", 0, 0, 0, ""},']
    lines.append('};')
    lines.append(f'const int kRuleSampleCount = {len(rows)};')
    lines.append('')
    lines.append('}  // namespace scrivette::secrets')
    write_file(args.samples, '\n'.join(lines) + '\n')
    if pending and not args.quiet:
        print(f'generate_rules: {len(pending)} regular-expression rules have no pattern yet', file=sys.stderr)


def write_file(path, text):
    tmp = path + '.tmp'
    with open(tmp, 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(tmp, path)


# --------------------------------------------------------------------------
# Self-test of the pattern handling (run by ctest)


def self_test():
    def early(p):
        import copy
        t = parse_pattern(p)
        t2 = copy.deepcopy(t)
        early_rewrite(t2)
        return Writer('source').write(t2)
    cases = [
        # inside a capturing group every candidate changes, nested ones too
        ('([0-9A-F]{4}-[0-9A-F]{8}(?:-[0-9A-F]{4}){3}-[0-9A-F]{12})',
         '([0-9A-F]{0,4}-[0-9A-F]{0,8}(?:-[0-9A-F]{0,4}){0,3}-[0-9A-F]{0,12})'),
        # outside every capturing group nothing changes, also the count on a group
        ('[a-z0-9]{8}-([a-z0-9]{4}-){3}[a-z0-9]{12}', '[a-z0-9]{8}-([a-z0-9]{0,4}-){3}[a-z0-9]{12}'),
        ('(?<username>[!-9;-~]{3,50})', '(?<username>[!-9;-~]{0,50})'),
        # without capturing groups every candidate changes
        ('(?:-[0-9]{10,13}){3}-[a-zA-Z0-9-]{28,34}', '(?:-[0-9]{0,13}){0,3}-[a-zA-Z0-9-]{0,34}'),
        # {n,}, {0,m}, ?, * and + never change; braces that are no quantifier stay
        ('(a{2,}b{0,3}c?d*e+)', '(a{2,}b{0,3}c?d*e+)'),
        ('(a\\{2}[{3}])', '(a\\{2}[{3}])'),
        ('(x{2}){3}((y){4})', '(x{0,2}){3}((y){0,4})'),
        ('(?i)(?:a{2}|b)(c{1,5}?)', '(?i)(?:a{2}|b)(c{0,5}?)'),
    ]
    for src, want in cases:
        got = early(src)
        assert got == want, f'early({src!r}) = {got!r}, want {want!r}'
    # The given generic-api-key pattern: value count lowered, operator kept.
    p168 = ('(?i)(?:access|auth|(?-i:[Aa]pi|API)|credential|creds|key|secret|token)(?:[ \\t\\w.-]{0,20})[\\s\'"]{0,3}'
            '(?:=|>|:{1,3}=|\\|\\||:|=>|\\?=|,)[\\x60\'"\\s=]{0,5}([\\w.=-]{10,150}|[a-z0-9][a-z0-9+/]{11,}={0,3})'
            '(?:\\\\?[\'"\\x60]|[\\s;]|\\\\[nr]|$)')
    e = early(p168)
    assert '{0,150}' in e and '{10,150}' not in e and ':{1,3}=' in e and '{11,}' in e, e
    # Round trip of the source writer.
    for src, _ in cases:
        assert Writer('source').write(parse_pattern(src)) == src, src
    assert Writer('source').write(parse_pattern(p168)) == p168
    # Unsupported constructs are refused.
    for bad in ['(?=a)', '(?<=a)b', '(a)\\1', '\\p{L}', 'a++', '[a-[b]]', '(?>a)', 'a{2}{3}', '[[:alpha:]]', '(a']:
        try:
            parse_pattern(bad)
        except DataError:
            continue
        raise AssertionError(f'{bad!r} was accepted')
    # PCRE2 forms spell the Unicode meanings out.
    w = Writer('pcre2').write(parse_pattern('\\w\\s\\d[^\\s<>]'))
    assert w == '[' + WORD_ITEMS + '][' + SPACE_ITEMS_PCRE + '][' + DIGIT_ITEMS + '][^' + SPACE_ITEMS_PCRE + '<>]', w
    assert '(?<=' in Writer('pcre2').write(parse_pattern('\\bx'))
    assert Writer('pcre2').write(parse_pattern('[a\\S]')) == '(?:[a]|[^' + SPACE_ITEMS_PCRE + '])'
    # RE2 forms: a leading \b is dropped and flagged, others are ASCII and flagged.
    ex = build_expression('(?i)\\b(xapp-[a-z]{4})(?:[\\s;]|$)', True)
    assert ex['re2_flags'] == FLAG_LEADING_BOUNDARY, ex
    ex = build_expression('(?:\\bab|\\bcd)x', True)
    assert ex['re2_flags'] == FLAG_LEADING_BOUNDARY and '\\b' not in ex['re2'], ex
    ex = build_expression('ab[0-9]{4}\\b', True)
    assert ex['re2_flags'] & FLAG_ASCII_BOUNDARY, ex
    ex = build_expression('ab[0-9]{4}$', True)
    assert ex['re2_flags'] & FLAG_DOLLAR_CHECK, ex
    ex = build_expression('(?m)^ab[0-9]{4}$', True)
    assert not ex['re2_flags'] & FLAG_DOLLAR_CHECK, ex
    ex = build_expression('(?<key>ab)', True)
    assert ex['re2'] == '(?P<key>ab)', ex
    parts = split_alternatives(parse_pattern('(?i)(?:ab|c(d|e))'))
    assert [Writer('source').write(Alt([p])) for p in parts] == ['(?i)(?:ab)', '(?i)(?:c(d|e))'], parts
    parts = split_alternatives(parse_pattern('(?m)(?i:x|y)'))
    assert [Writer('source').write(Alt([p])) for p in parts] == ['(?m)(?i:(?:x))', '(?m)(?i:(?:y))']
    assert split_alternatives(parse_pattern('(?:a|b)c')) is None
    assert split_alternatives(parse_pattern('a|(?i)b')) is None
    anchors = ['key', 'token', 'api', 'passw', 'psw', '-pw', '.pw', '_pw', 'login', 'user', 'xox', 'xoxb-', 't3blbkfj']
    assert pattern_window(parse_pattern(p168), anchors) is None  # "access", "auth" ... are no anchors here
    assert pattern_window(parse_pattern('(?i)(?:key|token)[ =]+(\\w+)'), anchors) == (['key', 'token'], 0)
    assert pattern_window(parse_pattern('(?i)(?:passw(?:or)?d|psw|[_.-]pw)\\b=x'), anchors) == (['-pw', '.pw', '_pw', 'passw', 'psw'], 0)
    assert pattern_window(parse_pattern('(?m)(?:^|[^a-z])(?i:user|login(?:name)?)\\b:'), anchors) == (['login', 'user'], 1)
    assert pattern_window(parse_pattern('\\b(xoxb-[0-9]{10})'), anchors) == (['xoxb-'], 0)
    assert pattern_window(parse_pattern('\\b(sk-[a-z]{2,5}T3BlbkFJ)'), anchors) == (['t3blbkfj'], 8)
    assert pattern_window(parse_pattern('[a-z]+@x'), anchors) is None
    assert pattern_window(parse_pattern('(?:key|x)=1'), anchors) is None
    assert pattern_window(parse_pattern('(?i)(?:(?:key)=1|\\btoken=2)'), anchors) == (['key', 'token'], 0)
    assert pattern_window(parse_pattern('\\b((?:A3T[A-Z0-9]|AKIA|ASIA)[A-Z]{4})'), ['a3t', 'akia', 'asia']) == (['a3t', 'akia', 'asia'], 0)
    assert pattern_window(parse_pattern('\\b((?:A3T[A-Z0-9]|AKIA|BSIA)[A-Z]{4})'), ['a3t', 'akia']) is None
    print('generate_rules self-test passed')


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--rules', help='the rules folder (table.yaml, anchors.yaml, content/)')
    ap.add_argument('--output', help='the generated rule table source')
    ap.add_argument('--samples', help='the generated sample table source')
    ap.add_argument('--strict', action='store_true', help='every rule must have its pattern and samples')
    ap.add_argument('--quiet', action='store_true')
    ap.add_argument('--self-test', action='store_true')
    args = ap.parse_args()
    if args.self_test:
        self_test()
        return 0
    try:
        generate(args)
    except DataError as e:
        print(f'generate_rules: error: {e}', file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
