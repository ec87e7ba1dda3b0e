#!/usr/bin/env bash
# Fails when the program's own code reaches past platform/win: a POSIX or
# Linux header, a header of the simulated host, or a call of the POSIX C
# library. Usage: check-product-boundary.sh [folder...] (default: vpn client).
#
# Names that are also common method names (close, read, socket...) count only
# when called at global scope ("::close("); calls such as win::socket( or
# conn.close( are the program's own. The rest count bare, "::" or "std::".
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

find "$@" -type f \( -name '*.cpp' -o -name '*.cc' -o -name '*.h' -o -name '*.hpp' \) -print0 |
  sort -z | xargs -0 -r perl -ne '
BEGIN {
  $headers = qr{(?:unistd|fcntl|dlfcn|signal|pthread|poll|netdb|dirent|pwd|grp|termios|spawn|semaphore|sched|syslog|ifaddrs|libgen|glob|fnmatch|utime|wordexp|strings|aio|mqueue|(?:sys|netinet|arpa|net|linux|asm|bits)/[\w/]+)\.h};
  $globalOnly = qr{open|openat|read|write|close|pread|pwrite|socket|bind|connect|listen|accept|accept4|send|recv|sendto|recvfrom|shutdown|poll|select|stat|kill|pipe|dup|dup2|ioctl};
  $anyForm = qr{getenv|setenv|unsetenv|putenv|secure_getenv|localtime|localtime_r|gmtime_r|timegm|tzset|sigwait|sigwaitinfo|sigaction|sigprocmask|pthread_\w+|dlopen|dlsym|dlclose|dlerror|mmap|munmap|mprotect|memfd_create|fork|vfork|execv|execve|execvp|execl|execlp|posix_spawnp?|waitpid|fsync|fdatasync|ftruncate|truncate|fcntl|lstat|fstat|mkdir|rmdir|unlink|unlinkat|renameat|symlink|readlink|chmod|fchmod|chown|opendir|readdir|closedir|getpid|getppid|getuid|geteuid|setsockopt|getsockopt|getsockname|getpeername|epoll_create1|epoll_ctl|epoll_wait|eventfd|inotify_init1|sendmsg|recvmsg|socketpair|usleep|nanosleep|clock_gettime|strerror_r|isatty|sysconf|inet_pton|inet_ntop|inet_aton|inet_addr|getaddrinfo|freeaddrinfo|gai_strerror|gethostbyname|htons|htonl|ntohs|ntohl};
  $bad = 0;
  $windows = qr{^(?:\./)?(?:$ENV{TESSALINE_WINDOW_FOLDERS})/};
}
s{//.*$}{};  # prose may name what code may not call
my $why;
if (/^\s*#\s*include\s*<($headers)>/) { $why = "POSIX/Linux header <$1>"; }
elsif (/^\s*#\s*include\s*"(platform\/winsim\/[^"]+)"/) { $why = "header of the simulated host \"$1\""; }
elsif (/^\s*#\s*include\s*<(Qt\w*\/\w+|Q[A-Z]\w*)>/ && $ARGV !~ $windows) { $why = "Qt header <$1> outside the window folders"; }
elsif (/(?:^|[^\w.:>])::($globalOnly)\s*\(/) { $why = "POSIX call ::$1"; }
elsif (/(?:^|[^\w.:>]|(?<!\w)::|\bstd::)($anyForm)\s*\(/) { $why = "POSIX call $1"; }
if (defined $why) { print STDERR "$ARGV:$.: $why\n"; $bad = 1; }
close ARGV if eof;  # line numbers per file
END {
  print STDERR "product boundary: the lines above must go through platform/win\n" if $bad;
  exit $bad;
}'
