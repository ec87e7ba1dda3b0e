#!/usr/bin/env bash
# Fails when the program's own code reaches past platform/win: a POSIX or
# Linux header, a header of the simulated host, or a call of the POSIX C
# library. Usage: check-product-boundary.sh [folder...] (default: vpn client).
#
# Names that are also common method names (close, read, socket...) count only
# when called at global scope ("::close("); calls such as win::socket( or
# conn.close( are the program's own. The rest count bare, "::" or "std::".
#
# Quoted includes are followed through the tree: a header outside the checked
# folders that brings in a POSIX or Linux header, or one of the simulated host,
# counts against the line that includes it, with the chain of headers named.
#
# Qt headers belong to the window folders alone: the concern folders whose
# CMakeLists.txt marks them QT.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$#" -eq 0 ]; then set -- vpn client; fi
app=vpn/client/cmd/tessaline
window_folders=$(grep -lE 'tessaline_concern\(\s*\w+\s+QT\b' "$app"/*/CMakeLists.txt 2>/dev/null |
  xargs -r -n1 dirname | paste -sd'|' -) || true
export TESSALINE_WINDOW_FOLDERS=${window_folders:-^$}
TESSALINE_CHECKED=$(printf '%s\n' "$@" | sed 's|^\./||; s|/*$||' | paste -sd'|' -)
export TESSALINE_CHECKED

find "$@" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 |
  sort -z | xargs -0 -r perl -ne '
BEGIN {
  $headers = qr{(?:unistd|fcntl|dlfcn|signal|pthread|poll|netdb|dirent|pwd|grp|termios|spawn|semaphore|sched|syslog|ifaddrs|libgen|glob|fnmatch|utime|wordexp|strings|aio|mqueue|(?:sys|netinet|arpa|net|linux|asm|bits)/[\w/]+)\.h};
  $globalOnly = qr{open|openat|read|write|close|pread|pwrite|socket|bind|connect|listen|accept|accept4|send|recv|sendto|recvfrom|shutdown|poll|select|stat|kill|pipe|dup|dup2|ioctl};
  $anyForm = qr{getenv|setenv|unsetenv|putenv|secure_getenv|localtime|localtime_r|gmtime_r|timegm|tzset|sigwait|sigwaitinfo|sigaction|sigprocmask|pthread_\w+|dlopen|dlsym|dlclose|dlerror|mmap|munmap|mprotect|memfd_create|fork|vfork|execv|execve|execvp|execl|execlp|posix_spawnp?|waitpid|fsync|fdatasync|ftruncate|truncate|fcntl|lstat|fstat|mkdir|rmdir|unlink|unlinkat|renameat|symlink|readlink|chmod|fchmod|chown|opendir|readdir|closedir|getpid|getppid|getuid|geteuid|setsockopt|getsockopt|getsockname|getpeername|epoll_create1|epoll_ctl|epoll_wait|eventfd|inotify_init1|sendmsg|recvmsg|socketpair|usleep|nanosleep|clock_gettime|strerror_r|isatty|sysconf|inet_pton|inet_ntop|inet_aton|inet_addr|getaddrinfo|freeaddrinfo|gai_strerror|gethostbyname|htons|htonl|ntohs|ntohl};
  $bad = 0;
  $windows = qr{^(?:\./)?(?:$ENV{TESSALINE_WINDOW_FOLDERS})/};
  $checked = qr{^(?:\./)?(?:$ENV{TESSALINE_CHECKED})/};
}
# What header h brings in past platform/win, itself or through its own
# includes: [reason, chain of headers] or undef. Checked folders answer for
# themselves, so the walk stops at them.
sub reach {
  my ($h) = @_;
  return $reached{$h} if exists $reached{$h};
  $reached{$h} = undef;  # an include cycle ends here
  open(my $f, "<", $h) or return undef;
  my $found;
  while (my $l = <$f>) {
    $l =~ s{//.*$}{};
    if ($l =~ /^\s*#\s*include\s*<($headers)>/) { $found = ["POSIX/Linux header <$1>", [$h]]; last; }
    if ($l =~ /^\s*#\s*include\s*"(platform\/winsim\/[^"]+)"/) {
      $found = ["header of the simulated host \"$1\"", [$h]]; last;
    }
    if ($l =~ /^\s*#\s*include\s*"([^"]+)"/ && -f $1 && $1 !~ $checked) {
      my $r = reach($1);
      if ($r) { $found = [$r->[0], [$h, @{$r->[1]}]]; last; }
    }
  }
  close $f;
  return $reached{$h} = $found;
}
s{//.*$}{};  # prose may name what code may not call
my $why;
if (/^\s*#\s*include\s*<($headers)>/) { $why = "POSIX/Linux header <$1>"; }
elsif (/^\s*#\s*include\s*"(platform\/winsim\/[^"]+)"/) { $why = "header of the simulated host \"$1\""; }
elsif (/^\s*#\s*include\s*<(Qt\w*\/\w+|Q[A-Z]\w*)>/ && $ARGV !~ $windows) { $why = "Qt header <$1> outside the window folders"; }
elsif (/(?:^|[^\w.:>])::($globalOnly)\s*\(/) { $why = "POSIX call ::$1"; }
elsif (/(?:^|[^\w.:>]|(?<!\w)::|\bstd::)($anyForm)\s*\(/) { $why = "POSIX call $1"; }
elsif (/^\s*#\s*include\s*"([^"]+)"/ && -f $1 && $1 !~ $checked) {
  my $line = $.;
  my $r = reach($1);
  $. = $line;
  $why = "$r->[0] through " . join(" -> ", map { "\"$_\"" } @{$r->[1]}) if $r;
}
if (defined $why) { print STDERR "$ARGV:$.: $why\n"; $bad = 1; }
close ARGV if eof(ARGV);  # line numbers per file
END {
  print STDERR "product boundary: the lines above must go through platform/win\n" if $bad;
  exit $bad;
}'
