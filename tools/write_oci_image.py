#!/usr/bin/env python3
"""Writes an OCI image layout of one layer, and its archive, from a root directory, in bytes
that depend on nothing but the files and the arguments: the layer's members in name order,
owner 0, the given time on every member and in the config, gzip without a name or time.

Usage: write_oci_image.py ROOT LAYOUT_DIR ARCHIVE CONFIG_JSON TAG
  ROOT         the image's file system (modes as they are; owners and times are set here)
  LAYOUT_DIR   the OCI image layout to write (removed first)
  ARCHIVE      the layout as one tar file (an oci-archive for skopeo and podman load)
  CONFIG_JSON  {"created": RFC 3339, "epoch": seconds, "config": {...}, "annotations": {...}}
  TAG          the reference name in index.json (org.opencontainers.image.ref.name)
Prints the manifest's digest."""

import gzip
import hashlib
import io
import json
import os
import shutil
import sys
import tarfile


def layer_tar(root, epoch):
    """The root as an uncompressed tar, members in name order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
        paths = []
        for directory, subdirectories, files in os.walk(root):
            for name in subdirectories + files:
                paths.append(os.path.relpath(os.path.join(directory, name), root))
        for path in sorted(paths):
            full = os.path.join(root, path)
            info = tar.gettarinfo(full, arcname=path)
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            info.mtime = epoch
            if info.isreg():
                with open(full, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
    return out.getvalue()


def gzip_bytes(data):
    out = io.BytesIO()
    with gzip.GzipFile(filename="", fileobj=out, mode="wb", compresslevel=9, mtime=0) as z:
        z.write(data)
    return out.getvalue()


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def main():
    root, layout, archive, config_path, tag = sys.argv[1:6]
    with open(config_path, encoding="utf-8") as f:
        settings = json.load(f)
    epoch = int(settings["epoch"])
    blobs = {}

    def blob(data, media_type):
        digest = "sha256:" + hashlib.sha256(data).hexdigest()
        blobs[digest] = data
        return {"mediaType": media_type, "digest": digest, "size": len(data)}

    tar_data = layer_tar(root, epoch)
    layer = blob(gzip_bytes(tar_data), "application/vnd.oci.image.layer.v1.tar+gzip")
    config = {
        "created": settings["created"],
        "architecture": "amd64",
        "os": "linux",
        "config": settings["config"],
        "rootfs": {"type": "layers", "diff_ids": ["sha256:" + hashlib.sha256(tar_data).hexdigest()]},
        "history": [{"created": settings["created"], "created_by": "tools/make_image.sh"}],
    }
    config_descriptor = blob(canonical(config), "application/vnd.oci.image.config.v1+json")
    manifest = {
        "schemaVersion": 2,
        "mediaType": "application/vnd.oci.image.manifest.v1+json",
        "config": config_descriptor,
        "layers": [layer],
        "annotations": settings["annotations"],
    }
    manifest_descriptor = blob(canonical(manifest), "application/vnd.oci.image.manifest.v1+json")
    manifest_descriptor["annotations"] = {"org.opencontainers.image.ref.name": tag}
    index = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
             "manifests": [manifest_descriptor]}

    files = {"oci-layout": canonical({"imageLayoutVersion": "1.0.0"}), "index.json": canonical(index)}
    for digest, data in blobs.items():
        files["blobs/sha256/" + digest.split(":")[1]] = data
    shutil.rmtree(layout, ignore_errors=True)
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(layout, name)) or layout, exist_ok=True)
        with open(os.path.join(layout, name), "wb") as f:
            f.write(data)
    with tarfile.open(archive, mode="w", format=tarfile.GNU_FORMAT) as tar:
        directories = sorted({"blobs", "blobs/sha256"})
        for name in directories + sorted(files):
            info = tarfile.TarInfo(name)
            info.mtime = epoch
            if name in files:
                info.size = len(files[name])
                info.mode = 0o644
                tar.addfile(info, io.BytesIO(files[name]))
            else:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                tar.addfile(info)
    print(manifest_descriptor["digest"])


if __name__ == "__main__":
    main()
