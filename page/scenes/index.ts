import { wireScenes } from './page';

// The script runs at the end of the body; controls built during start-up
// exist by DOMContentLoaded.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', wireScenes, { once: true });
else wireScenes();

export * from './page';
export * from './scenes';
export * from './terms';
