#!/usr/bin/env python3
"""check_kubernetes.py MANIFEST TARVEXCTL WORK_DIR

The CronJob of dist/kubernetes: an Indexed Job of N pods that never run
twice at once, the passwords owner-only, and a command that, expanded by
the shell for every index 0..N-1 as Kubernetes runs it, is a backup that
tarvexctl accepts, of shard 1..N, together covering every exchange of an
inventory exactly once. The command is run with the build's tarvexctl, the
pod's mounts mapped into WORK_DIR and an inventory of exchanges that refuse
connections, every index at once into the one store, as the pods share the
volume."""
import os
import shutil
import subprocess
import sys

import yaml


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


manifest, tarvexctl, work = sys.argv[1:4]
with open(manifest) as f:
    documents = [d for d in yaml.safe_load_all(f) if d]
by_kind = {}
for d in documents:
    by_kind.setdefault(d["kind"], []).append(d)
if sorted(by_kind) != ["ConfigMap", "CronJob", "PersistentVolumeClaim", "Secret"]:
    fail("kinds: %s" % sorted(by_kind))
cron = by_kind["CronJob"][0]["spec"]
if cron.get("concurrencyPolicy") != "Forbid":
    fail("concurrencyPolicy is %r, not Forbid" % cron.get("concurrencyPolicy"))
job = cron["jobTemplate"]["spec"]
if job.get("completionMode") != "Indexed":
    fail("completionMode is %r, not Indexed" % job.get("completionMode"))
count = job.get("completions")
if not isinstance(count, int) or count < 1 or job.get("parallelism") != count:
    fail("completions %r and parallelism %r" % (count, job.get("parallelism")))
pod = job["template"]["spec"]
security = pod.get("securityContext", {})
for key in ("runAsUser", "fsGroup"):
    if not isinstance(security.get(key), int) or security[key] == 0:
        fail("the pod's securityContext has no %s other than root" % key)
volumes = {v["name"]: v for v in pod["volumes"]}

# The Secret's files are owner-only as mounted; fsGroup adds the group's
# read, so an init container copies them owner-only as the pod's user.
secrets = [v for v in volumes.values() if "secret" in v]
if len(secrets) != 1 or secrets[0]["secret"].get("defaultMode") != 0o400:
    fail("the passwords' Secret is not mounted with mode 0400: %s" % secrets)
if secrets[0]["secret"]["secretName"] != by_kind["Secret"][0]["metadata"]["name"]:
    fail("the Secret mounted is not the Secret of the manifest")
copier = [c for c in pod.get("initContainers", [])
          if any(m["name"] == secrets[0]["name"] for m in c["volumeMounts"])]
if len(copier) != 1 or "install -m 0400" not in " ".join(copier[0]["command"]):
    fail("no init container copies the passwords with mode 0400")
if any("runAsUser" in c.get("securityContext", {}) for c in pod.get("initContainers", []) +
       pod["containers"]):
    fail("a container runs as another user than the pod's")

(container,) = pod["containers"]
command = container["command"]
if command[:2] != ["sh", "-c"] or len(command) != 3:
    fail("the command is not sh -c LINE: %s" % command)
line = command[2]
for mount in container["volumeMounts"]:
    volume = volumes[mount["name"]]
    if "secret" in volume:
        fail("the backup reads the Secret itself, group-readable under fsGroup")
    if "persistentVolumeClaim" not in volume and not mount.get("readOnly"):
        fail("%s is mounted writable" % mount["mountPath"])

# The store: the manifest's own claim, which the pods on every node can
# mount at once.
(claim,) = by_kind["PersistentVolumeClaim"]
claims = [v["persistentVolumeClaim"]["claimName"] for v in volumes.values()
          if "persistentVolumeClaim" in v]
if claims != [claim["metadata"]["name"]]:
    fail("the store is on claim %s, which the manifest does not make" % ", ".join(claims))
if "ReadWriteMany" not in claim["spec"].get("accessModes", []):
    fail("the store's claim is %s, not ReadWriteMany: pods on other nodes cannot mount it"
         % claim["spec"].get("accessModes"))

# Every password file of the ConfigMap's inventory is the copy the init
# container makes of a key of the Secret, where the backup finds it.
secret = by_kind["Secret"][0]
secret_keys = set(secret.get("stringData", {})) | set(secret.get("data", {}))
(copies,) = [m for m in copier[0]["volumeMounts"] if "emptyDir" in volumes[m["name"]]]
if copies["mountPath"] not in " ".join(copier[0]["command"]):
    fail("the init container does not copy the passwords into %s" % copies["mountPath"])
seen_by_backup = [m["mountPath"] for m in container["volumeMounts"]
                  if m["name"] == copies["name"]]
(configmap,) = by_kind["ConfigMap"]
(inventory_text,) = configmap["data"].values()
for row in inventory_text.splitlines():
    for word in row.split("#")[0].split()[2:]:
        if not word.startswith("password-file="):
            continue
        path = word[len("password-file="):]
        if os.path.dirname(path) not in seen_by_backup or os.path.basename(path) not in secret_keys:
            fail("the inventory's password file %s is not a copy of a key of the Secret "
                 "mounted there in the backup's container (%s)" % (path, seen_by_backup))

# A sample inventory in place of the ConfigMap's, of exchanges that refuse
# connections at once; the mounts mapped into the work directory.
shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)
names = ["exchange-%d" % k for k in range(40)] + ["north-1", "south-2", "lab"]
config_mount = [m for m in container["volumeMounts"] if "configMap" in volumes[m["name"]]]
store_mount = [m for m in container["volumeMounts"]
               if "persistentVolumeClaim" in volumes[m["name"]]]
if len(config_mount) != 1 or len(store_mount) != 1:
    fail("the inventory's ConfigMap and the store's volume are not mounted once each")
keys = list(by_kind["ConfigMap"][0]["data"])
inventory_path = config_mount[0]["mountPath"] + "/" + keys[0]
if "--inventory %s " % inventory_path not in line:
    fail("the command does not read the ConfigMap's inventory %s: %s" % (inventory_path, line))
if "--store %s " % store_mount[0]["mountPath"] not in line:
    fail("the command does not write the shared volume: %s" % line)
# The shards never hold the same exchange: a wait for a lock would only
# make an overlapping run back up again what another run is backing up.
if "--wait-lock" in line:
    fail("the shards' pods wait for a lock that only an overlapping run holds: %s" % line)
os.makedirs(work + config_mount[0]["mountPath"])
# The ConfigMap's own inventory is one tarvexctl takes.
with open(work + "/configmap-inventory", "w") as f:
    f.write(inventory_text)
shards = subprocess.run([tarvexctl, "shards", "--inventory", work + "/configmap-inventory",
                         str(count)], capture_output=True, text=True)
if shards.returncode != 0:
    fail("the ConfigMap's inventory is refused: " + shards.stderr)
with open(work + inventory_path, "w") as f:
    for name in names:
        f.write("%s 127.0.0.1:1\n" % name)

store = work + "/store"
local = line.replace(inventory_path, work + inventory_path)
local = local.replace(store_mount[0]["mountPath"], store)
pods = []
for index in range(count):
    env = dict(os.environ, JOB_COMPLETION_INDEX=str(index),
               PATH=os.path.dirname(os.path.abspath(tarvexctl)) + ":/usr/bin:/bin")
    pods.append(subprocess.Popen(["sh", "-c", local], env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True))
seen = {}
for index, pod in enumerate(pods):
    out, err = pod.communicate(timeout=300)
    # 8: the run was made and published, its exchanges all unreachable.
    if pod.returncode != 8:
        fail("index %d: status %d: %s%s" % (index, pod.returncode, out, err))
    # The summary's rows: the exchanges this pod backed up.
    shard = sorted(row.split()[0] for row in out.split("\n\n")[0].splitlines()[1:])
    printed = subprocess.run([tarvexctl, "shards", "--inventory", work + inventory_path,
                              "--shard", "%d/%d" % (index + 1, count)],
                             capture_output=True, text=True, check=True).stdout
    listed = sorted(row.split()[0] for row in printed.splitlines()[1:])
    if shard != listed:
        fail("index %d backed up %s, tarvexctl shards says %s" % (index, shard, listed))
    for name in shard:
        seen[name] = seen.get(name, 0) + 1
    print("index %d: shard %d/%d, %d exchanges" % (index, index + 1, count, len(shard)))
stored = sorted(n for n in os.listdir(store) if not n.startswith("."))
if stored != sorted(names):
    fail("the one store holds %s, not every exchange" % stored)
if seen != {name: 1 for name in names}:
    fail("the shards do not cover every exchange once: %s" % seen)
print("ok: kubernetes")
