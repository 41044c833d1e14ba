package vn.talvix.sample;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Properties;

/**
 * What one command leaves for the next: the signed-in session (access and refresh token) and the
 * account's username. The tokens are secrets, so the file is readable by its owner only and is
 * never printed; the console shows them masked.
 */
final class SessionFile {
  static final String ACCESS = "access_token";
  static final String REFRESH = "refresh_token";
  static final String USERNAME = "username";

  private final Path path;
  private final Properties values = new Properties();

  private SessionFile(Path path) {
    this.path = path;
  }

  /** The file at {@code path}, read if it exists. */
  static SessionFile open(Path path) throws IOException {
    SessionFile file = new SessionFile(path);
    if (Files.exists(path)) {
      try (InputStream in = Files.newInputStream(path)) {
        file.values.load(in);
      }
    }
    return file;
  }

  Path path() {
    return path;
  }

  /** The value under {@code key}, or null. */
  String get(String key) {
    String v = values.getProperty(key);
    return v == null || v.isEmpty() ? null : v;
  }

  void put(String key, String value) {
    if (value == null) {
      values.remove(key);
    } else {
      values.setProperty(key, value);
    }
  }

  /**
   * Writes the file whole, owner-only, replacing the old one in one step; on failure the old one
   * is left as it was.
   */
  void save() throws IOException {
    Path dir = path.toAbsolutePath().getParent();
    Path temp = dir.resolve("." + path.getFileName() + ".tmp");
    Files.deleteIfExists(temp);
    try {
      Files.createFile(temp, PosixFilePermissions.asFileAttribute(
          PosixFilePermissions.fromString("rw-------")));
    } catch (UnsupportedOperationException | FileAlreadyExistsException e) {
      Files.createFile(temp);
    }
    try {
      try (OutputStream out = Files.newOutputStream(temp)) {
        values.store(out, "talvixid sample session: secrets, keep private");
      }
      Files.move(temp, path, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
    } catch (IOException e) {
      // A half-written copy may hold tokens: it must not stay behind.
      try {
        Files.deleteIfExists(temp);
      } catch (IOException ignored) {
        // the failure reported is the write's
      }
      throw e;
    }
  }

  /** What {@link #discard} managed. */
  enum Discarded { NO_FILE, REMOVED, EMPTIED, KEPT }

  /**
   * Takes what the file holds off the disk when it cannot be rewritten, so that tokens outlive no
   * logout: removes it, or else (a directory that may not be written) empties it in place.
   */
  Discarded discard() {
    try {
      return Files.deleteIfExists(path) ? Discarded.REMOVED : Discarded.NO_FILE;
    } catch (IOException e) {
      // try in place
    }
    try (OutputStream out = Files.newOutputStream(path, StandardOpenOption.WRITE,
             StandardOpenOption.TRUNCATE_EXISTING)) {
      return Discarded.EMPTIED;
    } catch (IOException e) {
      return Discarded.KEPT;
    }
  }

  /** Whether the file on disk, as it is now, holds a session. */
  boolean sessionOnDisk() {
    try {
      return open(path).get(ACCESS) != null;
    } catch (IOException | IllegalArgumentException e) {
      return false;
    }
  }
}
