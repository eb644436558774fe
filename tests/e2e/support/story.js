'use strict';
// One story's set-up and tear-down. `useStory()`, called at the top of a describe(), returns the
// story's starters and registers the story's after() hook, which ends everything started through
// them, the last started first, and then clears the run's keyring, so that no app, service, bus,
// profile, folder or token outlives the story that made it:
//
//   describe('A mail draft travels to the service', STORY, () => {
//     const story = useStory();
//     let app;
//     before(async () => { ({ app } = await story.startSignedIn()); });
//     it('...', async () => { app = await app.restart(); ... });
//   });
//
// An app is ended through its profile, so restarts (app.restart(), or startApp({ profile }) on a
// profile the story made) need no bookkeeping of their own: whichever app runs on it last is
// quit, and the profile is removed once.

const { after } = require('node:test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const app = require('./app');
const { startService } = require('./service');
const { clearStoredToken, startBusWithoutKeyring, startSilentSecretService } = require('./keyring');
const { connectToService } = require('./workspace');

function useStory() {
  const endings = [];
  const profiles = new Set();

  // The profile's apps and products are ended with it, however many were started on it.
  function own(profile) {
    if (profiles.has(profile)) return profile;
    profiles.add(profile);
    endings.push(async () => {
      for (const started of app.startedOn(profile).reverse()) await started.end();
      app.removeProfile(profile);
    });
    return profile;
  }

  const story = {
    makeProfile() {
      return own(app.makeProfile());
    },

    // As startApp(); the profile (made here unless given) is the story's.
    startApp(options = {}) {
      return app.startApp({ ...options, profile: own(options.profile || app.makeProfile()) });
    },

    // As launchProduct(); the profile (made here unless given) is the story's.
    launchProduct(options = {}) {
      return app.launchProduct({ ...options, profile: own(options.profile || app.makeProfile()) });
    },

    async startService(options) {
      const service = await startService(options);
      endings.push(() => service.close());
      return service;
    },

    async startBusWithoutKeyring() {
      const bus = await startBusWithoutKeyring();
      endings.push(() => bus.close());
      return bus;
    },

    // A Secret Service that never answers, on the bus at `address`.
    async startSilentSecretService(address) {
      const service = await startSilentSecretService(address);
      endings.push(() => service.close());
      return service;
    },

    // A test service and an app signed in to it through Settings, as a user does it. Resolves with
    // { service, app, token }.
    async startSignedIn({ app: appOptions } = {}) {
      const service = await story.startService();
      const started = await story.startApp(appOptions);
      const token = await connectToService(started, service);
      return { service, app: started, token };
    },

    // An empty temporary folder for the story's own files.
    scratchFolder(prefix = 'brightloom-story-') {
      const folder = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
      endings.push(() => fs.rmSync(folder, { recursive: true, force: true }));
      return folder;
    },
  };

  after(async () => {
    let failure = null;
    for (const end of endings.reverse()) {
      try {
        await end();
      } catch (error) {
        failure ??= error;
      }
    }
    clearStoredToken();
    if (failure) throw failure;
  });

  return story;
}

module.exports = { useStory };
