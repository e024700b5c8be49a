#!/usr/bin/perl
# SPDX-License-Identifier: MIT
# Doxygen's input filter for the public headers (docs/Doxyfile.in).  The
# headers are written with ordinary comments; this turns those comments into
# documentation as Doxygen reads it, without changing the headers and
# without moving a line (warnings name the header's own line numbers):
#
#   C headers (.h)
#   - the comment that opens the header documents the file (\file), the
#     licence line (SPDX-License-Identifier) aside;
#   - a comment on lines of its own documents the declaration after it, its
#     text kept as written (\verbatim); a first line "name - summary." gives
#     the brief, else the first sentence when it is short;
#   - it documents the declaration its first line names ("name - ..."; with
#     \fn when constants come first), else the first one after it; the other
#     declarations before the next comment on lines of its own (a work-size
#     query, the parts of the version) share that text (\copydoc) unless a
#     remark after them documents them;
#   - a comment after code documents that line's member ("double a, b;" is
#     read as two members with the same text); after #include and the like
#     it stays a plain comment;
#   - ruler comments (/* ---- */) and the section titles between two rulers
#     stay plain comments.
#   C++ headers (.hpp)
#   - the // block that opens the header documents the file (\file, and the
#     brief from "name - summary.");
#   - in a header that documents its entities with ///, the other // comments
#     are notes; in one that does not, a run of // lines documents the line
#     after it (not across a blank line, not a // ---- ruler) and a // remark
#     after code documents that line's member, as in a C header.
#
# Usage (as Doxygen calls it): perl doxygen-filter.pl FILE > filtered
use strict;
use warnings;

my $path = shift @ARGV or die "usage: doxygen-filter.pl FILE\n";
open(my $fh, '<', $path) or die "$path: $!\n";
my $text = do { local $/; <$fh> };
close $fh;
(my $file = $path) =~ s{.*/}{};

sub brief_of {  # "name - summary." (possibly over several lines) -> summary
    my @lines = grep { /\S/ } @_;
    return '' unless @lines && $lines[0] =~ /^\s*[\w.]+ - (.*)$/;
    my $b = $1;
    for (my $k = 1; $b !~ /\.\s*$/ && $k < @lines; ++$k) {
        (my $l = $lines[$k]) =~ s/^\s+//;
        $b .= " $l";
    }
    return $b;
}

sub first_sentence {  # the text's first sentence, when it is short
    (my $text = join(' ', grep { /\S/ } @_)) =~ s/\s+/ /g;
    $text =~ s/^ //;
    return $text =~ /^(.{1,240}?\.)(?: |$)/ ? $1 : '';
}

sub escaped {  # a brief is read as markup: its special characters kept as text
    (my $t = $_[0]) =~ s/([\\@&\$#<>%])/\\$1/g;
    return $t;
}

if ($path =~ /\.(?:hpp|hh|hxx)$/) {
    my @out = split /\n/, $text, -1;
    # Does the header document its entities with ///?  Then its // comments
    # are notes, and only its opening block is read; else they are read as
    # the C header's comments are.
    my $own = $text =~ m{^[ \t]*///}m;
    my $k = 0;
    ++$k if @out && $out[0] =~ /SPDX-License-Identifier:/;  # the licence line stays as it is
    my $line_comment = qr{^([ \t]*)//(?!/)[ \t]?(.*)$};
    # The opening // block: \file, "name - summary." as the brief, the rest verbatim.
    if ($k < @out && $out[$k] =~ $line_comment) {
        my $first = $k;
        ++$k while $k < @out && $out[$k] =~ $line_comment;
        my @plain = map { $out[$_] =~ $line_comment; $2 } $first .. $k - 1;
        my $brief = brief_of(@plain);
        $out[$first] = "/// \\file $file" . ($brief ne '' ? " \\brief " . escaped($brief) : '');
        # The summary's further lines are in the brief; the rest is verbatim.
        my $from = $first + 1;
        if ($brief ne '') {
            ++$from while $from < $k && $plain[$from - $first - 1] !~ /\.\s*$/ && $plain[$from - $first] =~ /\S/;
            $out[$_] = "///" for $first + 1 .. $from - 1;
        }
        if ($from < $k) {
            $out[$_] = "/// " . ($_ == $from ? "\\verbatim " : '') . $plain[$_ - $first] for $from .. $k - 1;
            $out[$k - 1] .= " \\endverbatim";
        }
    }
    unless ($own) {
        for (my $i = $k; $i < @out; ++$i) {
            if ($out[$i] =~ $line_comment) {
                # A run of // lines documents the code on the line after it;
                # before a blank line, or as a ruler, it stays a note.
                my $first = $i;
                ++$i while $i + 1 < @out && $out[$i + 1] =~ $line_comment;
                my @plain = map { $out[$_] =~ $line_comment; $2 } $first .. $i;
                next if $i + 1 >= @out || $out[$i + 1] !~ /\S/ || $plain[0] =~ /^-{3,}/;
                my $indent = $out[$first] =~ /^([ \t]*)/ ? $1 : '';
                if ($first == $i) {
                    $out[$i] = "$indent/// " . escaped($plain[0]);
                    next;
                }
                $out[$_] = "$indent/// " . ($_ == $first ? "\\verbatim " : '') . $plain[$_ - $first] for $first .. $i;
                my $brief = first_sentence(@plain);
                $out[$i] .= " \\endverbatim" . ($brief ne '' ? " \\brief " . escaped($brief) : '');
            } elsif ($out[$i] =~ m{^((?:[^"/]|/(?!/))*(?:"[^"]*"(?:[^"/]|/(?!/))*)*\S)[ \t]*//(?!/)[ \t]?(.*)$}) {
                # A remark after code: that line's member.
                $out[$i] = "$1 ///< " . escaped($2);
            }
        }
    }
    $text = join("\n", @out);
    # "type a, b;  ///< text": two members with the same text.
    $text =~ s{^([ \t]*)([\w \t*&:<>,]*?[\w*&>])[ \t]+((?:\w+[ \t]*,[ \t]*)+\w+)[ \t]*;([ \t]*///<[^\n]*)$}{
        my ($ind, $type, $list, $doc) = ($1, $2, $3, $4);
        my @names = split /[ \t]*,[ \t]*/, $list;
        my $last = pop @names;
        (my $words = $doc) =~ s{^\s*///<\s*}{};
        $ind . join(' ', (map { "$type $_; /**< $words */" } @names), "$type $last;$doc")
    }mge;
    print $text;
    exit 0;
}

# Split into code and comments.
my @parts;   # [kind, text]: kind 'code' or 'comment'
while (length $text) {
    if ($text =~ s{\A(/\*.*?\*/)}{}s) {
        push @parts, ['comment', $1];
    } elsif ($text =~ s{\A((?:[^/"']|/(?!\*)|"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*')+)}{}s) {
        push @parts, ['code', $1];
    } else {
        $text =~ s{\A(.)}{}s;
        push @parts, ['code', $1];
    }
}

sub lines_of {  # the comment's lines without /* */ and the leading " * "
    my ($c) = @_;
    $c =~ s{\A/\*+}{};
    $c =~ s{\*+/\z}{};
    my @lines = split /\n/, $c, -1;
    s{^\s*\* ?}{} for @lines[1 .. $#lines];
    return @lines;
}
sub is_ruler { return $_[0] =~ m{\A/\*\s*-+\s*\*/\z}; }
sub blank { return $_[0] =~ /\A\s*\z/; }

sub declared {  # [name, offset] of each declaration in a stretch of code
    my ($code) = @_;
    my @names;
    while ($code =~ m{^[ \t]*(?:#[ \t]*define[ \t]+(\w+)|KVT_DERIV_API\b[^;(]*?\b(\w+)[ \t]*\()}mg) {
        push @names, [defined $1 ? $1 : $2, $-[0]];
    }
    return @names;
}

my $first = 1;
for my $i (0 .. $#parts) {
    next unless $parts[$i][0] eq 'comment';
    my $t = $parts[$i][1];
    my $before = $i > 0 ? $parts[$i - 1][1] : "\n";
    my $trailing = $i > 0 && $before !~ /(?:\A|\n)[ \t]*\z/;
    # A section title: comments between two rulers with nothing else between.
    my $ruled = sub {
        my ($step) = @_;
        for (my $k = $i + $step; $k >= 0 && $k <= $#parts; $k += $step) {
            next if $parts[$k][0] eq 'code' && blank($parts[$k][1]);
            return 0 if $parts[$k][0] eq 'code';
            return 1 if is_ruler($parts[$k][1]);
        }
        return 0;
    };
    next if $t =~ /SPDX-License-Identifier:/;  # the licence line is no documentation
    my @lines = lines_of($t);
    if ($trailing) {
        # After #include and the like: a plain remark.
        next if $before =~ /(?:\A|\n)[ \t]*#[ \t]*(?!define\b)\w+[^\n]*\z/;
        # "type a, b;" before the comment: two members, one text.
        $parts[$i - 1][1] =~ s{^([ \t]*)([\w \t*]*?[\w*])[ \t]+((?:\w+[ \t]*,[ \t]*)+\w+)[ \t]*;([ \t]*)\z}{
            my ($ind, $type, $list, $sp) = ($1, $2, $3, $4);
            my @names = split /[ \t]*,[ \t]*/, $list;
            my $last = pop @names;
            # The text on one line for all but the last, so no line moves.
            (my $one = "/**< " . join(' ', @lines) . " */") =~ s/\s+/ /g;
            $ind . join(' ', (map { "$type $_; $one" } @names), "$type $last; /**< " . join("\n", @lines) . " */") . $sp
        }me and do { $parts[$i][1] = ''; next; };
        $parts[$i][1] = "/**< " . join("\n", @lines) . " */";
        next;
    }
    if ($first) {
        $first = 0;
        my $brief = brief_of(@lines);
        $parts[$i][1] = "/** \\file $file" . ($brief ne '' ? " \\brief " . escaped($brief) : '') . " \\verbatim"
            . join("\n", @lines) . "\\endverbatim */";
        next;
    }
    next if is_ruler($t) || ($ruled->(-1) && $ruled->(+1));
    my $brief = brief_of(@lines);
    $brief = first_sentence(@lines) if $brief eq '';
    my $named = @lines && join("\n", @lines) =~ /\A\s*(\w+) - /m ? $1 : '';
    # The declarations this comment heads: up to the next comment on lines of
    # its own (a remark after code documents that line and goes on the run).
    my @decls;  # [part, offset, name, self-documented, signature]
    for (my $j = $i + 1; $j <= $#parts; ++$j) {
        if ($parts[$j][0] eq 'comment') {
            last unless $parts[$j - 1][1] !~ /(?:\A|\n)[ \t]*\z/;  # a remark after code
            next;
        }
        my $code = $parts[$j][1];
        for my $d (declared($code)) {
            my ($name, $at) = @$d;
            my $rest = substr($code, $at);
            my $is_function = $rest =~ /\A[ \t]*KVT_DERIV_API\b/;
            # Documented by a remark of its own: the code part ends on the
            # declaration's last line (after the ';' of a function, on the
            # line of a macro) and a comment follows there.
            my $end = $is_function ? index($rest, ';') : -1;
            my $tail = $is_function ? ($end < 0 ? "\n" : substr($rest, $end + 1)) : $rest;
            my $self = $tail !~ /\n/ && $j < $#parts && $parts[$j + 1][0] eq 'comment';
            my $sig = '';
            if ($is_function && $end >= 0) {
                ($sig = substr($rest, 0, $end)) =~ s/\A\s*KVT_DERIV_API\s+//;
                $sig =~ s/\s+/ /g;
            }
            push @decls, [$j, $at, $name, $self, $sig];
        }
    }
    # The comment documents the entity its first line names ("name - ..."),
    # else the first declaration after it.  A named function further down
    # is reached with \fn, on the comment's (blank) first line.
    my ($lead) = grep { $_->[2] eq $named } @decls;
    $lead = undef if $lead && $lead != $decls[0] && !($lead->[4] ne '' && @lines > 1 && $lines[0] =~ /^\s*$/);
    $lead //= $decls[0];
    my $doc;
    if ($lead && @decls && $lead != $decls[0]) {
        $doc = "/** \\fn $lead->[4]" . "\n\\verbatim " . join("\n", @lines[1 .. $#lines]) . "\\endverbatim";
    } else {
        $doc = "/** \\verbatim" . join("\n", @lines) . "\\endverbatim";
    }
    $parts[$i][1] = $doc . ($brief ne '' ? " \\brief " . escaped($brief) : '') . " */";
    next unless $lead;
    # The others without a text of their own share the lead's.
    for my $d (sort { $b->[0] <=> $a->[0] || $b->[1] <=> $a->[1] } @decls) {
        next if $d == $lead || $d->[2] eq $lead->[2] || $d->[3];
        substr($parts[$d->[0]][1], $d->[1], 0) = "/** \\copydoc $lead->[2] */ ";
    }
}
print map { $_->[1] } @parts;
