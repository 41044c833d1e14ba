// Checks an AAR's AndroidManifest.xml for scripts/aar-test.sh: it parses, its root is a
// <manifest> with the package and version name given, and it declares the minimum SDK level given.
//
//   java scripts/CheckAarManifest.java AndroidManifest.xml 21 vn.talvix.sdk.natives 1.0.0
import java.io.File;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

public class CheckAarManifest {
    private static final String ANDROID = "http://schemas.android.com/apk/res/android";

    public static void main(String[] args) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        Element root = factory.newDocumentBuilder().parse(new File(args[0])).getDocumentElement();
        String problem = null;
        NodeList uses = root.getElementsByTagName("uses-sdk");
        if (!root.getTagName().equals("manifest")) {
            problem = "the root element is <" + root.getTagName() + ">, not <manifest>";
        } else if (!root.getAttribute("package").equals(args[2])) {
            problem = "<manifest> names package '" + root.getAttribute("package") + "', not " + args[2];
        } else if (!root.getAttributeNS(ANDROID, "versionName").equals(args[3])) {
            problem = "android:versionName is '" + root.getAttributeNS(ANDROID, "versionName")
                + "', not " + args[3];
        } else if (uses.getLength() != 1) {
            problem = uses.getLength() + " <uses-sdk> elements, not one";
        } else {
            String min = ((Element) uses.item(0)).getAttributeNS(ANDROID, "minSdkVersion");
            if (!min.equals(args[1])) {
                problem = "android:minSdkVersion is '" + min + "', not " + args[1];
            }
        }
        if (problem != null) {
            System.err.println(args[0] + ": " + problem);
            System.exit(1);
        }
    }
}
