"""Print the package index that pip installs from and what names it; exit with status 1 when it does not answer.

pip's own settings name it: PIP_INDEX_URL, else index-url in the install or global section of its
configuration files, else the public index.
"""
import ast
import os
import subprocess
import sys
import urllib.error
import urllib.parse
import urllib.request

PUBLIC_INDEX = "https://pypi.org/simple"
# pip's order of precedence, with what each setting is called for the user.
SETTINGS = {":env:.index-url": "PIP_INDEX_URL", "install.index-url": "pip's configuration, install.index-url",
            "global.index-url": "pip's configuration, global.index-url"}


def index_url():
    """The index's URL and where it is set."""
    listed = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                            capture_output=True, text=True).stdout
    found = dict(line.split("=", 1) for line in listed.splitlines() if "=" in line)
    for name, setting in SETTINGS.items():
        if name in found:
            return ast.literal_eval(found[name]), f"from {setting}"
    return PUBLIC_INDEX, "pip's default"


def answers(url):
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "file":  # an index on disk, a directory or a page
        return os.path.exists(urllib.request.url2pathname(parts.path))
    try:
        urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=5).close()
    except urllib.error.HTTPError:
        return True  # a server answered, even if with a refusal
    except (OSError, ValueError):
        return False
    return True


if __name__ == "__main__":
    url, source = index_url()
    print(f"the package index {url} ({source})")
    sys.exit(0 if answers(url) else 1)
