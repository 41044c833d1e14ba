// Checks a Maven repository directory the way Gradle reads it, for scripts/aar-test.sh: the
// artifact's directory holds exactly the AAR, the POM and their checksums; every checksum file
// holds its file's digest; the POM parses with the coordinates, packaging aar and a licence;
// maven-metadata.xml names the version as the latest release; the AAR is the one given.
//
//   java scripts/CheckMavenRepo.java REPO GROUP ARTIFACT VERSION AAR
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.TreeSet;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.w3c.dom.Element;
import org.w3c.dom.NodeList;

public class CheckMavenRepo {
    private static final String POM = "http://maven.apache.org/POM/4.0.0";
    private static final Map<String, String> DIGESTS =
        Map.of("md5", "MD5", "sha1", "SHA-1", "sha256", "SHA-256", "sha512", "SHA-512");
    private static final List<String> problems = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        Path repo = Path.of(args[0]);
        String group = args[1], artifact = args[2], version = args[3];
        Path base = repo.resolve(group.replace('.', '/')).resolve(artifact);
        Path dir = base.resolve(version);
        String stem = artifact + "-" + version;

        TreeSet<String> expected = new TreeSet<>();
        for (String file : new String[] {stem + ".aar", stem + ".pom"}) {
            expected.add(file);
            for (String kind : DIGESTS.keySet()) expected.add(file + "." + kind);
        }
        TreeSet<String> listed;
        try (Stream<Path> files = Files.list(dir)) {
            listed = files.map(p -> p.getFileName().toString())
                         .collect(Collectors.toCollection(TreeSet::new));
        }
        if (!listed.equals(expected)) problem(dir + " holds " + listed + ", not " + expected);

        for (Path file : new Path[] {dir.resolve(stem + ".aar"), dir.resolve(stem + ".pom"),
                                     base.resolve("maven-metadata.xml")}) {
            byte[] bytes = Files.readAllBytes(file);
            for (Map.Entry<String, String> kind : DIGESTS.entrySet()) {
                Path sum = Path.of(file + "." + kind.getKey());
                String want = HexFormat.of().formatHex(
                    MessageDigest.getInstance(kind.getValue()).digest(bytes));
                String got = Files.exists(sum) ? Files.readString(sum).trim() : "(no file)";
                if (!got.equals(want)) problem(sum + " says " + got + ", the file's is " + want);
            }
        }
        if (!Arrays.equals(Files.readAllBytes(dir.resolve(stem + ".aar")),
                           Files.readAllBytes(Path.of(args[4])))) {
            problem(dir.resolve(stem + ".aar") + " is not " + args[4]);
        }

        Element pom = parse(dir.resolve(stem + ".pom"));
        if (!POM.equals(pom.getNamespaceURI()) || !pom.getLocalName().equals("project")) {
            problem("the POM's root is {" + pom.getNamespaceURI() + "}" + pom.getLocalName());
        }
        expectChild(pom, "modelVersion", "4.0.0");
        expectChild(pom, "groupId", group);
        expectChild(pom, "artifactId", artifact);
        expectChild(pom, "version", version);
        expectChild(pom, "packaging", "aar");
        NodeList licences = pom.getElementsByTagNameNS(POM, "license");
        if (licences.getLength() == 0) problem("the POM names no licence");
        for (int i = 0; i < licences.getLength(); ++i) {
            if (child((Element) licences.item(i), "name").isEmpty()) {
                problem("licence " + (i + 1) + " of the POM has no name");
            }
        }

        Element metadata = parse(base.resolve("maven-metadata.xml"));
        expectChild(metadata, "groupId", group);
        expectChild(metadata, "artifactId", artifact);
        Element versioning = (Element) metadata.getElementsByTagName("versioning").item(0);
        if (versioning == null) {
            problem("maven-metadata.xml has no <versioning>");
        } else {
            expectChild(versioning, "latest", version);
            expectChild(versioning, "release", version);
            NodeList versions = versioning.getElementsByTagName("version");
            boolean found = false;
            for (int i = 0; i < versions.getLength(); ++i) {
                found |= versions.item(i).getTextContent().equals(version);
            }
            if (!found) problem("maven-metadata.xml does not list version " + version);
        }

        if (!problems.isEmpty()) {
            problems.forEach(System.err::println);
            System.exit(1);
        }
    }

    private static Element parse(Path file) throws Exception {
        DocumentBuilderFactory factory = DocumentBuilderFactory.newInstance();
        factory.setNamespaceAware(true);
        return factory.newDocumentBuilder().parse(file.toFile()).getDocumentElement();
    }

    // The text of the element's direct child of that name, "" when there is none.
    private static String child(Element parent, String name) {
        for (var node = parent.getFirstChild(); node != null; node = node.getNextSibling()) {
            if (node instanceof Element && ((Element) node).getLocalName().equals(name)) {
                return node.getTextContent().trim();
            }
        }
        return "";
    }

    private static void expectChild(Element parent, String name, String want) {
        String got = child(parent, name);
        if (!got.equals(want)) {
            problem("<" + parent.getLocalName() + "><" + name + "> is '" + got + "', not '" + want + "'");
        }
    }

    private static void problem(String text) {
        problems.add(text);
    }
}
