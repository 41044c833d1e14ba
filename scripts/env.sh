# Sourced by the scripts: the JDK the build and the tests use, and one locale whatever the shell
# had (none, in a fresh one): the tests read UTF-8 texts from Java and the C library's messages
# in English.
export LC_ALL=C.UTF-8
arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
export JAVA_HOME="${TALVIXID_JAVA_HOME:-/usr/lib/jvm/java-17-openjdk-$arch}"
export PATH="$JAVA_HOME/bin:$PATH"
jobs=$(nproc 2>/dev/null || echo 2)
