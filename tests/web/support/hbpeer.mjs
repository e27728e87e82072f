// The real phone web server for page tests: shares registered with seed-share in this
// HOME, then "hb-peer web" whose JSON lines the test waits on and whose stdin it
// writes ("note TEXT"). Both programs come from the build (HB_PEER, HB_SEED_SHARE).
import { execFileSync, spawn } from 'node:child_process';
import readline from 'node:readline';

export function haveServerTools() {
  return Boolean(process.env.HB_PEER && process.env.HB_SEED_SHARE);
}

// Adds a folder to the share registry; returns the share's public record ({ id, ... }).
export function seedShare({ path, name, upload = false, password }) {
  const args = ['--path', path];
  if (name !== undefined) args.push('--name', name);
  if (upload) args.push('--upload');
  if (password !== undefined) args.push('--password', password);
  return JSON.parse(execFileSync(process.env.HB_SEED_SHARE, args).toString());
}

// Starts "hb-peer web" and resolves once it listens.
export async function startWebPeer({ saveDir, timeoutMs = 30000 }) {
  const child = spawn(process.env.HB_PEER, ['web', '--save', saveDir, '--quiet-progress'],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const waiters = new Set();
  let exited = false;
  const wake = () => { for (const w of waiters) w(); };
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try { events.push(JSON.parse(line)); } catch { events.push({ event: 'unreadable', line }); }
    wake();
  });
  const exit = new Promise((resolve) => child.on('exit', (code) => { exited = true; wake(); resolve(code); }));

  // The first event named `name` at index `since` or later for which where(e) holds.
  function waitEvent(name, { since = 0, where = () => true, timeout = timeoutMs } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const found = events.slice(since).find((e) => e.event === name && where(e));
        if (found || exited) {
          waiters.delete(look);
          clearTimeout(timer);
          if (found) resolve(found);
          else reject(new Error(`hb-peer web ended before "${name}"`));
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(look);
        reject(new Error(`timed out waiting for hb-peer event "${name}"`));
      }, timeout);
      waiters.add(look);
      look();
    });
  }

  const started = await waitEvent('serverStarted');
  return {
    port: started.port,
    origin: `http://127.0.0.1:${started.port}`,
    events,
    mark: () => events.length,
    waitEvent,
    since: (mark, name) => events.slice(mark).filter((e) => e.event === name),
    send(line) { child.stdin.write(line + '\n'); },
    async stop() {
      if (!exited) child.stdin.end('quit\n');
      return exit;
    }
  };
}
