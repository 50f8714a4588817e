#!/usr/bin/env python3
"""Makes the project's own glTF 2.0 scenes.

  make_scenes.py street DIR     the demo street: nested nulls, four materials, two objects
                                without material, one object with two materials, one mesh used
                                by several nodes, a light and a camera (DIR/street.gltf + .bin)
  make_scenes.py large FILE [--nodes N] [--materials M] [--depth D] [--seed S]
                                a large scene for the benchmarks (FILE.gltf + FILE.bin):
                                N nodes, M materials, nulls nested D deep above the meshes,
                                every node with translation, rotation and scale

Everything is deterministic for a given set of arguments.
"""
import argparse
import json
import math
import os
import random
import struct


def cube_buffer():
    """One unit cube: 24 positions, 24 normals, 36 indices (16-bit)."""
    faces = [((1, 0, 0), (0, 1, 0), (0, 0, 1)), ((-1, 0, 0), (0, 0, 1), (0, 1, 0)),
             ((0, 1, 0), (0, 0, 1), (1, 0, 0)), ((0, -1, 0), (1, 0, 0), (0, 0, 1)),
             ((0, 0, 1), (1, 0, 0), (0, 1, 0)), ((0, 0, -1), (0, 1, 0), (1, 0, 0))]
    pos, nor, idx = [], [], []
    for n, u, v in faces:
        base = len(pos)
        for su, sv in ((-1, -1), (1, -1), (1, 1), (-1, 1)):
            pos.append(tuple(0.5 * (n[k] + su * u[k] + sv * v[k]) for k in range(3)))
            nor.append(n)
        idx += [base, base + 1, base + 2, base, base + 2, base + 3]
    data = b"".join(struct.pack("<3f", *p) for p in pos)
    data += b"".join(struct.pack("<3f", *p) for p in nor)
    idata = b"".join(struct.pack("<H", i) for i in idx)
    data += idata + b"\0" * ((4 - len(idata) % 4) % 4)
    lo = [min(p[k] for p in pos) for k in range(3)]
    hi = [max(p[k] for p in pos) for k in range(3)]
    views = [
        {"buffer": 0, "byteOffset": 0, "byteLength": 288, "target": 34962},
        {"buffer": 0, "byteOffset": 288, "byteLength": 288, "target": 34962},
        {"buffer": 0, "byteOffset": 576, "byteLength": 72, "target": 34963},
    ]
    accessors = [
        {"bufferView": 0, "componentType": 5126, "count": 24, "type": "VEC3", "min": lo, "max": hi},
        {"bufferView": 1, "componentType": 5126, "count": 24, "type": "VEC3"},
        {"bufferView": 2, "componentType": 5123, "count": 36, "type": "SCALAR"},
    ]
    return data, views, accessors


def primitive(material=None):
    p = {"attributes": {"POSITION": 0, "NORMAL": 1}, "indices": 2}
    if material is not None:
        p["material"] = material
    return p


def material(name, rgba):
    return {"name": name, "pbrMetallicRoughness": {"baseColorFactor": rgba, "metallicFactor": 0.1, "roughnessFactor": 0.6}}


def quat_y(deg):
    a = math.radians(deg) / 2
    return [0.0, math.sin(a), 0.0, math.cos(a)]


def write(path_stem, doc, data):
    doc["buffers"] = [{"byteLength": len(data), "uri": os.path.basename(path_stem) + ".bin"}]
    with open(path_stem + ".bin", "wb") as f:
        f.write(data)
    with open(path_stem + ".gltf", "w") as f:
        json.dump(doc, f, indent=1 if len(doc["nodes"]) < 1000 else None, separators=None if len(doc["nodes"]) < 1000 else (",", ":"))


def street(out_dir):
    data, views, accessors = cube_buffer()
    materials = [material("Paint", [0.8, 0.1, 0.1, 1]), material("Glass", [0.6, 0.8, 0.9, 0.5]),
                 material("Rubber", [0.05, 0.05, 0.05, 1]), material("Metal", [0.7, 0.7, 0.7, 1])]
    materials[1]["alphaMode"] = "BLEND"
    meshes = [
        {"name": "body", "primitives": [primitive(0), primitive(1)]},   # paint and glass
        {"name": "wheel", "primitives": [primitive(2)]},                 # used by four wheels
        {"name": "pole", "primitives": [primitive(3)]},
        {"name": "bench", "primitives": [primitive()]},                  # no material
        {"name": "sign", "primitives": [primitive()]},                   # no material
    ]
    nodes = []

    def node(name, children=(), **kw):
        nodes.append(dict(name=name, **kw))
        if children:
            nodes[-1]["children"] = list(children)
        return len(nodes) - 1

    wheels = [node("Wheel " + w, mesh=1, translation=[x, 0.35, z], rotation=[0.0, 0.0, 0.7071068, 0.7071068], scale=[0.7, 0.25, 0.7])
              for w, x, z in (("FL", 1.2, 0.8), ("FR", 1.2, -0.8), ("RL", -1.2, 0.8), ("RR", -1.2, -0.8))]
    body = node("Body", mesh=0, translation=[0, 0.9, 0], scale=[3.6, 1.0, 1.6])
    axles = node("Wheels", wheels)
    car = node("Car", [body, axles], translation=[2.0, 0, 3.0], rotation=quat_y(30))
    pole = node("Pole", mesh=2, translation=[0, 2, 0], scale=[0.15, 4, 0.15])
    lamp = node("Lamp", translation=[0, 4.2, 0], extensions={"KHR_lights_punctual": {"light": 0}})
    post = node("Lamp post", [pole, lamp], translation=[-3, 0, -2])
    bench = node("Bench", mesh=3, translation=[-1.5, 0.25, -2.5], scale=[2, 0.5, 0.6])
    sign = node("Sign", mesh=4, translation=[4, 1.5, -2.5], scale=[0.1, 1, 1])
    furniture = node("Furniture", [post, bench, sign])
    camera = node("Camera", camera=0, translation=[0, 3, 14], rotation=[-0.1045285, 0, 0, 0.9945219])
    block = node("Block A", [car, furniture], translation=[0, 0, 0])
    root = node("Street", [block])
    doc = {
        "asset": {"version": "2.0", "generator": "make_scenes.py (material-regroup samples)"},
        "extensionsUsed": ["KHR_lights_punctual"],
        "extensions": {"KHR_lights_punctual": {"lights": [{"name": "Street lamp", "type": "point", "color": [1, 0.9, 0.7], "intensity": 20}]}},
        "scene": 0,
        "scenes": [{"name": "Street", "nodes": [root, camera]}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": materials,
        "cameras": [{"name": "Street view", "type": "perspective", "perspective": {"yfov": 0.8, "znear": 0.1, "zfar": 200, "aspectRatio": 1.5}}],
        "accessors": accessors,
        "bufferViews": views,
    }
    os.makedirs(out_dir, exist_ok=True)
    write(os.path.join(out_dir, "street"), doc, data)


def large(stem, n_nodes, n_materials, depth, seed):
    rnd = random.Random(seed)
    data, views, accessors = cube_buffer()
    materials = [material("Material %d" % i, [rnd.random(), rnd.random(), rnd.random(), 1]) for i in range(n_materials)]
    meshes = [{"name": "Mesh %d" % i, "primitives": [primitive(i)]} for i in range(n_materials)]
    nodes = [{"name": "Root", "children": [], "translation": [0, 0, -10], "rotation": quat_y(30), "scale": [2, 2, 2]}]
    # Nulls nested `depth` deep: each level has twice as many as the one above (10 below the
    # root); the rest are mesh nodes below the deepest. Every node has translation, rotation and
    # scale; the nulls' scales are uniform and all rotations turn about Y, so that a mesh node's
    # non-uniform scale stays a plain scale in the world (no shear when it is regrouped).
    level = [0]
    for d in range(1, depth):
        fan = 10 if d == 1 else 2
        nxt = []
        for p in level:
            for _ in range(fan):
                scale = rnd.choice((0.8, 1, 1.25))
                nodes.append({"name": "Group %d" % len(nodes), "children": [],
                              "translation": [rnd.uniform(-50, 50), 0, rnd.uniform(-50, 50)],
                              "rotation": quat_y(rnd.choice((0, 90, 180, 270))), "scale": [scale] * 3})
                nodes[p]["children"].append(len(nodes) - 1)
                nxt.append(len(nodes) - 1)
        level = nxt
    if len(nodes) >= n_nodes:
        raise SystemExit("too few nodes for that depth")
    i = 0
    while len(nodes) < n_nodes:
        p = level[i % len(level)]
        nodes.append({"name": "Part %d" % len(nodes), "mesh": rnd.randrange(n_materials),
                      "translation": [rnd.uniform(-5, 5), rnd.uniform(0, 3), rnd.uniform(-5, 5)],
                      "rotation": quat_y(rnd.uniform(0, 360)), "scale": [1, rnd.uniform(0.5, 2), 1]})
        nodes[p]["children"].append(len(nodes) - 1)
        i += 1
    for nd in nodes:
        if "children" in nd and not nd["children"]:
            del nd["children"]
    doc = {
        "asset": {"version": "2.0", "generator": "make_scenes.py (material-regroup benchmark)"},
        "scene": 0,
        "scenes": [{"nodes": [0]}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": materials,
        "accessors": accessors,
        "bufferViews": views,
    }
    d = os.path.dirname(stem)
    if d:
        os.makedirs(d, exist_ok=True)
    write(stem, doc, data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="what", required=True)
    s = sub.add_parser("street")
    s.add_argument("dir")
    g = sub.add_parser("large")
    g.add_argument("stem", help="output path without extension")
    g.add_argument("--nodes", type=int, default=200000)
    g.add_argument("--materials", type=int, default=1000)
    g.add_argument("--depth", type=int, default=14, help="levels of nulls, the root included")
    g.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if a.what == "street":
        street(a.dir)
    else:
        stem = a.stem[:-5] if a.stem.endswith(".gltf") else a.stem
        large(stem, a.nodes, a.materials, a.depth, a.seed)


if __name__ == "__main__":
    main()
