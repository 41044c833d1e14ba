package vn.talvix.sample;

import java.util.LinkedHashMap;
import java.util.Map;

/** One result envelope of the library, read back, with a token-safe rendering for the console. */
final class Envelope {
  private static final int EXCERPT = 220;

  final String raw;
  final long statusCode;
  final boolean success;
  final String data;
  final String error;
  final Object errorCode;  // Long or String; null when the envelope has none

  private Envelope(String raw, long statusCode, boolean success, String data, String error,
      Object errorCode) {
    this.raw = raw;
    this.statusCode = statusCode;
    this.success = success;
    this.data = data;
    this.error = error;
    this.errorCode = errorCode;
  }

  static Envelope read(String raw) {
    Map<String, Object> m = raw == null ? null : Json.object(raw);
    if (m == null) return new Envelope(String.valueOf(raw), -2, false, "", "not an envelope", null);
    Object status = m.get("statusCode");
    return new Envelope(raw, status instanceof Long ? (Long) status : -2,
        Boolean.TRUE.equals(m.get("success")), text(m.get("data")), text(m.get("error")),
        m.get("errorCode"));
  }

  /** The "data" text as a JSON object, or null. */
  Map<String, Object> dataObject() {
    return Json.object(data);
  }

  String dataMember(String key) {
    Map<String, Object> d = dataObject();
    Object v = d == null ? null : d.get(key);
    return v == null ? null : v.toString();
  }

  /** "data" for the console: token members masked, long text cut. */
  String dataExcerpt() {
    Map<String, Object> d = dataObject();
    return cut(d == null ? data : Json.write(masked(d)));
  }

  String summary() {
    String code = errorCode == null ? "(none)"
        : errorCode instanceof String ? Json.quote((String) errorCode) : errorCode.toString();
    return "success=" + success + " status=" + statusCode + " error=" + Json.quote(cut(error))
        + " errorCode=" + code;
  }

  /** The raw envelope for the console, its "data" masked. */
  String masked() {
    Map<String, Object> m = Json.object(raw);
    if (m == null) return cut(raw);
    if (m.containsKey("data")) {
      Map<String, Object> d = dataObject();
      if (d != null) m.put("data", Json.write(masked(d)));
    }
    return Json.write(m);
  }

  /** A secret for the console: its first four characters and its length. */
  static String mask(String secret) {
    if (secret == null) return "(none)";
    return secret.substring(0, Math.min(4, secret.length())) + "…(" + secret.length() + " chars)";
  }

  private static Map<String, Object> masked(Map<String, Object> d) {
    Map<String, Object> copy = new LinkedHashMap<>(d);
    for (Map.Entry<String, Object> e : copy.entrySet()) {
      if (e.getKey().toLowerCase().endsWith("token") && e.getValue() instanceof String) {
        e.setValue(mask((String) e.getValue()));
      }
    }
    return copy;
  }

  private static String text(Object v) {
    return v instanceof String ? (String) v : "";
  }

  private static String cut(String s) {
    return s.length() <= EXCERPT ? s : s.substring(0, EXCERPT) + "…";
  }
}
