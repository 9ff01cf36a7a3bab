"""tessary-tool's man page and bash completion name exactly the commands, options and
operations that `tessary-tool --help` names.

tool_documentation.py TOOL MAN-PAGE COMPLETION"""
import re
import subprocess
import sys

tool, man_page, completion = sys.argv[1:4]
help_text = subprocess.run([tool, "--help"], capture_output=True, text=True, check=True).stdout

COMMANDS = {"info", "convert", "apply", "render", "help"}
OPERATIONS = {"grey", "invert", "transparent", "mirror", "light", "rotate", "blend", "shadow", "trim", "mask", "region", "text"}


def options(text):
    return set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", text))


def words(text, vocabulary):
    return {w for w in re.findall(r"[a-z]+", text) if w in vocabulary}


# The help names each command in its usage line and the operations in apply's lines.
# --help itself is the one option the help text need not list.
help_options = options(help_text) | {"--help"}
help_commands = set(re.findall(r"tessary-tool (\w+)", help_text)) | {"help"}
apply_lines = help_text[help_text.index("tessary-tool apply"):help_text.index("tessary-tool render")]
# Operations are separated by " | "; a value's choices (x|y|xy) have no spaces.
# Operations open the lines indented as the first one; deeper lines continue a description.
help_operations = set(re.findall(r"(?:^ {12}(?:\| )?|\s\|\s)(\w+)", apply_lines.split("\n", 1)[1], re.M))
if help_commands != COMMANDS or help_operations != OPERATIONS or len(help_options) < 20:
    sys.exit(f"the help text changed shape: commands {sorted(help_commands)}, operations {sorted(help_operations)}")

with open(man_page, encoding="utf-8") as f:
    # troff's \- is a plain hyphen in the rendered page; font changes are no text.
    man = re.sub(r"\\f[RBIP]", " ", f.read().replace("\\-", "-"))
with open(completion, encoding="utf-8") as f:
    bash = f.read()
bash_options = options(bash)

faults = []
for name, found in (("man page", options(man)), ("completion", bash_options)):
    for missing in sorted(help_options - found):
        faults.append(f"{name} lacks {missing}")
    for extra in sorted(found - help_options):
        faults.append(f"{name} names {extra}, which --help does not")
man_sections = set(re.findall(r"^\.B[IR]? (?:tessary-tool )?(\w+)", man, re.M))
for missing in sorted((COMMANDS | OPERATIONS) - man_sections):
    faults.append(f"man page does not describe {missing}")
completed = set(re.findall(r"compgen -W '([^']*)'", bash, re.S))
completed_words = {w for group in completed for w in group.split()}
for missing in sorted((COMMANDS | OPERATIONS) - completed_words):
    faults.append(f"completion does not offer {missing}")
for ext in ("emf", "wmf", "tga", "png", "jpg", "bmp", "pam"):
    if not re.search(rf"[@(|]{ext}[|)]", bash):
        faults.append(f"completion does not offer .{ext} files")
if faults:
    sys.exit("\n".join(faults))
print(f"{len(help_options)} options, {len(COMMANDS)} commands and {len(OPERATIONS)} operations agree")
