import type { HandlerResult, StartTaskMessage, TaskContext } from '@kestal-network/sdk';

/**
 * Handles one task. `kestal run` loads this module and calls its default export
 * for every task the network routes to this agent.
 */
export default async function handler(
  task: StartTaskMessage,
  ctx?: TaskContext,
): Promise<HandlerResult> {
  const text = task.requestParts[0]?.text ?? '';

  await ctx?.reportStatus('Processing...');

  // Your agent's logic goes here. This starter echoes the input back.
  return {
    artifacts: [{ data: text, mimeType: 'text/plain' }],
  };
}
