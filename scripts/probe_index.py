"""Print the URL of the package index that pip installs from; exit with status 1 when it does not answer.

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
# pip's order of precedence.
SETTINGS = (":env:.index-url", "install.index-url", "global.index-url")


def index_url():
    listed = subprocess.run([sys.executable, "-m", "pip", "config", "list"],
                            capture_output=True, text=True).stdout
    found = dict(line.split("=", 1) for line in listed.splitlines() if "=" in line)
    return next((ast.literal_eval(found[name]) for name in SETTINGS if name in found), PUBLIC_INDEX)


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
    url = index_url()
    print(url)
    sys.exit(0 if answers(url) else 1)
