// Refuses to run on a Node.js older than the build tools need.
const [major, minor] = process.versions.node.split(".").map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.error(
    `qirv-web: Node.js ${process.versions.node} is too old; Node.js 20.19 or newer is required.`,
  );
  process.exit(1);
}
