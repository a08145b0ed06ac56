#!/usr/bin/env python3
"""Screenshots of the page's screens in the real application window, light and dark.

Run by hand (never by CI) against the automation build:

  cmake --build $DIR --target tenvar-vpn-automation
  tests/tools/window_shots/window_shots.py --app $DIR/tests/e2e/tenvar-vpn-automation \
      [--signed-in] OUT_DIR [ID ...]

IDs are screen ids (navigated to), overlay ids (opened over the screen that
opens them) or "sidebar" (the side menu over the main screen). Without IDs:
every `.screen` of the page, then the side menu and the contacts sheet.
Each ID gives OUT_DIR/ID.light.png and OUT_DIR/ID.dark.png.
--signed-in stores a fake session token before the page starts, so the
signed-in main card shows.

It starts its own Xvfb, WebKitWebDriver and the application (with a private
HOME, so nothing of the user's is read or written) and ends them all on exit.
The page's requests go to a dead proxy on 127.0.0.1 and never leave the host.
"""

import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

# The sheets open over the screen that opens them in the page.
OPENED_FROM = {'contacts-modal': 'screen-about'}


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def stop(process):
    """Kills a process started in its own group, with everything it started."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class Driver:
    def __init__(self, port):
        self.base = 'http://127.0.0.1:%d' % port
        self.session = None

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={'Content-Type': 'application/json'})
        try:
            with urllib.request.urlopen(request, timeout=60) as reply:
                return json.load(reply).get('value')
        except urllib.error.HTTPError as error:
            raise RuntimeError('%s %s: %s' % (method, path, error.read().decode(errors='replace')))
        except OSError as error:
            raise RuntimeError('%s %s: %s' % (method, path, error))

    def ready(self):
        try:
            self.call('GET', '/status')
            return True
        except RuntimeError:
            return False

    def start(self, binary):
        options = {'binary': binary, 'args': []}
        caps = {'capabilities': {'alwaysMatch': {'webkitgtk:browserOptions': options}}}
        self.session = self.call('POST', '/session', caps)['sessionId']

    def run(self, script):
        return self.call('POST', '/session/%s/execute/sync' % self.session,
                         {'script': script, 'args': []})

    def refresh(self):
        self.call('POST', '/session/%s/refresh' % self.session, {})

    def screenshot(self):
        return base64.b64decode(self.call('GET', '/session/%s/screenshot' % self.session))

    def end(self):
        if self.session:
            try:
                self.call('DELETE', '/session/' + self.session)
            except RuntimeError:
                pass
            self.session = None


def wait_until(check, limit, what):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.1)
    raise RuntimeError('timed out waiting for ' + what)


def wait_for_page(driver):
    wait_until(lambda: driver.run(
        "return document.readyState === 'complete' && typeof App !== 'undefined' &&"
        " !document.documentElement.classList.contains('tv-loading');"), 20, 'the page')


# Transitions (screen fades, sheets sliding in) must end before the picture;
# endless animations (spinners) are left alone.
SETTLED = """
  var running = document.getAnimations().filter(function (a) {
    return typeof CSSTransition !== 'undefined' && a instanceof CSSTransition && a.playState === 'running';
  });
  return running.length === 0;
"""

SHOW = """
  var id = %s, theme = %s, from = %s;
  localStorage.setItem('tv:theme', JSON.stringify(theme));
  if (typeof App !== 'undefined' && typeof App._aplayTheme === 'function') App._aplayTheme(theme);
  else document.documentElement.dataset.theme = theme;
  // The user's click that leads to a screen lands outside the theme choice,
  // which the page closes on any such click.
  document.body.click();
  closeSidebar();
  var overlays = document.querySelectorAll('.overlay.active');
  for (var i = 0; i < overlays.length; i++) closeModal(overlays[i].id);
  var el = document.getElementById(id);
  if (id === 'sidebar') { navigateTo('screen-servers'); openSidebar(); }
  else if (el && el.classList.contains('overlay')) { navigateTo(from); openModal(id); }
  else navigateTo(id);
  var content = el ? el.querySelector('.content') : null;
  if (content) content.scrollTop = 0;
  return !!el;
"""


def shoot(driver, ids, out):
    for theme in ('light', 'dark'):
        for target in ids:
            found = driver.run(SHOW % (json.dumps(target), json.dumps(theme),
                                       json.dumps(OPENED_FROM.get(target, 'screen-servers'))))
            if not found:
                print('no element with id %s' % target, file=sys.stderr)
                continue
            time.sleep(0.05)  # let the class changes start their transitions
            wait_until(lambda: driver.run(SETTLED), 5, 'transitions on ' + target)
            path = os.path.join(out, '%s.%s.png' % (target, theme))
            with open(path, 'wb') as f:
                f.write(driver.screenshot())
            print(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--app', required=True, help='the tenvar-vpn-automation executable')
    parser.add_argument('--signed-in', action='store_true', help='store a fake session token')
    parser.add_argument('out', help='folder for the PNG files')
    parser.add_argument('ids', nargs='*', help='screen, overlay or "sidebar" ids')
    args = parser.parse_args()
    app = os.path.abspath(args.app)
    os.makedirs(args.out, exist_ok=True)

    # SIGTERM and SIGHUP end the run through the clean-up below, like Ctrl+C.
    def interrupted(signum, frame):
        raise KeyboardInterrupt
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)

    home = tempfile.mkdtemp(prefix='tenvar-shots-')
    xvfb = webdriver = None
    driver = None
    try:
        env = dict(os.environ)
        # The window renders as users get it: WEBKIT_DISABLE_DMABUF_RENDERER (set by
        # the end-to-end tests) makes screenshots hang a few seconds after the start.
        for name in ('GTK_THEME', 'WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER',
                     'WEBKIT_DISABLE_DMABUF_RENDERER'):
            env.pop(name, None)
        for name, sub in (('XDG_DATA_HOME', 'data'), ('XDG_CACHE_HOME', 'cache'),
                          ('XDG_CONFIG_HOME', 'config'), ('TMPDIR', 'tmp')):
            os.makedirs(os.path.join(home, sub))
            env[name] = os.path.join(home, sub)
        dead_proxy = 'http://127.0.0.1:%d' % free_port()
        env.update(HOME=home, DBUS_SESSION_BUS_ADDRESS='disabled:',
                   http_proxy=dead_proxy, https_proxy=dead_proxy, no_proxy='127.0.0.1,localhost')

        # Xvfb writes the display number it picked to the pipe.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write_end), '-screen', '0', '1280x1024x24',
                                 '-nolisten', 'tcp'], pass_fds=(write_end,), start_new_session=True,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        if not number:
            raise RuntimeError('Xvfb did not start')
        env['DISPLAY'] = ':' + number

        port = free_port()
        webdriver = subprocess.Popen(['WebKitWebDriver', '--host=127.0.0.1', '--port=%d' % port],
                                     env=env, start_new_session=True,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        driver = Driver(port)
        wait_until(driver.ready, 10, 'WebKitWebDriver')
        driver.start(app)
        wait_for_page(driver)
        if args.signed_in:
            driver.run("localStorage.setItem('tv:auth_token', '\"t\"');")
            driver.refresh()
            wait_for_page(driver)
        ids = args.ids or driver.run(
            "return Array.prototype.map.call(document.querySelectorAll('.screen'),"
            " function (s) { return s.id; });") + ['sidebar', 'contacts-modal']
        shoot(driver, ids, args.out)
        return 0
    except (RuntimeError, OSError) as error:
        print('window_shots: %s' % error, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    finally:
        if driver:
            driver.end()
        stop(webdriver)  # its group holds the application and its web processes
        stop(xvfb)
        shutil.rmtree(home, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
