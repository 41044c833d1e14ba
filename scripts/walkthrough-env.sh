# Sourced with the build directory in $build: sets server, library, classpath, cert_dir and
# jni_warnings from what the build wrote for the sample app, and exits 2 when any is missing.
settings="$build/sample/walkthrough.env"
[ -f "$settings" ] || { echo "missing $settings: configure and build $build first" >&2; exit 2; }
server="" library="" classpath="" cert_dir="" jni_warnings="WARNING in native method"
while IFS='=' read -r key value; do
  case "$key" in
    server) server=$value ;; library) library=$value ;; classpath) classpath=$value ;;
    cert_dir) cert_dir=$value ;; jni_warnings) jni_warnings=$value ;;
  esac
done < "$settings"
for f in "$server" "$library" ${classpath//:/ }; do
  [ -f "$f" ] || { echo "missing $f: build $build first" >&2; exit 2; }
done
