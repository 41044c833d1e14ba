#!/usr/bin/env bash
# Puts an AAR into a Maven repository directory, laid out as Gradle reads one
# (maven { url = uri("REPO") } and implementation("GROUP:ARTIFACT:VERSION")):
#
#   scripts/write-maven-repo.sh REPO GROUP ARTIFACT VERSION AAR NOTICE DESCRIPTION
#
#   REPO/<GROUP as a path>/ARTIFACT/VERSION/ARTIFACT-VERSION.aar and ARTIFACT-VERSION.pom
#   REPO/<GROUP as a path>/ARTIFACT/maven-metadata.xml   every version present in the directory
# each with its .md5, .sha1, .sha256 and .sha512 (the bare hex digest, as Maven writes them).
# The POM's licences are those of what the native libraries bundle, from NOTICE.txt's headings
# ("<package> <Debian version> (Debian source package, <suite>)"); a package without a licence
# below stops the script, so that a new dependency is a decision. No dates: the same inputs give
# the same bytes.
set -euo pipefail
(($# == 7)) || { echo "usage: $0 REPO GROUP ARTIFACT VERSION AAR NOTICE DESCRIPTION" >&2; exit 2; }
repo=$1 group=$2 artifact=$3 version=$4 aar=$5 notice=$6 description=$7
fail() { echo "write-maven-repo: $*" >&2; exit 1; }

declare -A licence_of=([zlib]=Zlib [openssl]=Apache-2.0 [curl]=curl [jansson]=MIT)
licences=""
while read -r package debian_version; do
  [ -n "${licence_of[$package]:-}" ] || fail "$notice names $package, whose licence this script does not know"
  licences+="    <license>
      <name>${licence_of[$package]}</name>
      <comments>$package $debian_version, bundled in the native libraries; its notice is in the AAR's assets/libtalvixid-sdk/NOTICE.txt</comments>
    </license>
"
done < <(sed -n 's/^\([a-z0-9]*\) \([^ ]*\) (Debian source package, .*)$/\1 \2/p' "$notice")
[ -n "$licences" ] || fail "$notice names no bundled package"

checksums() {
  local file=$1
  md5sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.md5"
  sha1sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.sha1"
  sha256sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.sha256"
  sha512sum "$file" | cut -d' ' -f1 | tr -d '\n' >"$file.sha512"
}

base=$repo/${group//.//}/$artifact
dir=$base/$version
rm -rf "$dir"
mkdir -p "$dir"
cp "$aar" "$dir/$artifact-$version.aar"
checksums "$dir/$artifact-$version.aar"

cat >"$dir/$artifact-$version.pom" <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<project xmlns="http://maven.apache.org/POM/4.0.0"
    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:schemaLocation="http://maven.apache.org/POM/4.0.0 https://maven.apache.org/xsd/maven-4.0.0.xsd">
  <modelVersion>4.0.0</modelVersion>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <version>$version</version>
  <packaging>aar</packaging>
  <name>$artifact</name>
  <description>$description</description>
  <licenses>
$licences  </licenses>
</project>
EOF
checksums "$dir/$artifact-$version.pom"

# Every version the directory holds, oldest first: a team may keep one repository for all.
versions=$(find "$base" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort -V)
latest=$(tail -n 1 <<<"$versions")
{
  cat <<EOF
<?xml version="1.0" encoding="UTF-8"?>
<metadata>
  <groupId>$group</groupId>
  <artifactId>$artifact</artifactId>
  <versioning>
    <latest>$latest</latest>
    <release>$latest</release>
    <versions>
EOF
  sed 's|.*|      <version>&</version>|' <<<"$versions"
  cat <<EOF
    </versions>
  </versioning>
</metadata>
EOF
} >"$base/maven-metadata.xml"
checksums "$base/maven-metadata.xml"
echo "write-maven-repo: $group:$artifact:$version in $repo"
