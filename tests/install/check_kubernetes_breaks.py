#!/usr/bin/env python3
"""check_kubernetes_breaks.py MANIFEST TARVEXCTL WORK_DIR

check_kubernetes.py must refuse the CronJob of dist/kubernetes once it is
broken by hand in a way that would break the backups where it is applied:
each case below changes one thing in it, and the check must fail naming
what is wrong."""
import os
import subprocess
import sys

manifest, tarvexctl, work = sys.argv[1:4]
check = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_kubernetes.py")

# (what is changed, the text, its replacement, what the check must say)
CASES = [
    ("fewer pods than shards", "completions: 4", "completions: 3",
     "completions 3 and parallelism 4"),
    ("another number of shards in the command", '1))/4"', '1))/5"', "tarvexctl shards says"),
    ("shard 0 for the first pod", "JOB_COMPLETION_INDEX + 1", "JOB_COMPLETION_INDEX",
     "status 2"),
    ("runs allowed to overlap", "concurrencyPolicy: Forbid", "concurrencyPolicy: Allow",
     "not Forbid"),
    ("passwords readable by all", "defaultMode: 0400", "defaultMode: 0444", "mode 0400"),
    ("a wait for the lock", "--store /var/lib/tarvex/backups",
     "--store /var/lib/tarvex/backups --wait-lock 60", "wait for a lock"),
    ("the password copies mounted where the inventory does not look",
     "                - name: passwords\n                  mountPath: /run/tarvex/passwords\n"
     "                  readOnly: true",
     "                - name: passwords\n                  mountPath: /run/tarvex/pw\n"
     "                  readOnly: true",
     "password file /run/tarvex/passwords/north-1 is not"),
    ("a password file the Secret does not hold", "  south-2: \"000000\"\n", "",
     "password file /run/tarvex/passwords/south-2 is not"),
    ("the store on a claim the manifest does not make", "claimName: tarvex-backups",
     "claimName: other-claim", "claim other-claim"),
    ("a store the other nodes cannot mount", "accessModes: [ReadWriteMany]",
     "accessModes: [ReadWriteOnce]", "ReadWriteMany"),
    ("an exchange listed twice in the inventory", "    south-2       10.20.1.7:10001",
     "    north-1       10.20.1.7:10001", "listed twice"),
]

with open(manifest) as f:
    text = f.read()
os.makedirs(work, exist_ok=True)
failed = []
for what, old, new, says in CASES:
    if old not in text:
        failed.append("%s: the manifest has no %r to change" % (what, old))
        continue
    broken = os.path.join(work, "broken.yaml")
    with open(broken, "w") as f:
        f.write(text.replace(old, new, 1))
    run = subprocess.run([sys.executable, check, broken, tarvexctl, os.path.join(work, "run")],
                         capture_output=True, text=True, timeout=600)
    said = run.stdout + run.stderr
    if run.returncode == 0 or "FAIL: " not in said or says not in said:
        failed.append("%s: status %d, wanted FAIL naming %r:\n%s" %
                      (what, run.returncode, says, said))
    else:
        print("refused: %s" % what)
for f in failed:
    print("FAIL: " + f)
sys.exit(1 if failed else 0)
